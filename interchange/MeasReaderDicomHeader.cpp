#include "interchange/MeasReader.h"

#include "interchange/DicomHeaderFill.h"

// Header values, dates and geometry of this file into a DICOM header record:
// the header parameter text between the protocol and data offsets, the
// ASCCONV protocol map, the dimensions and the first scan's rotation. Also
// takes back the patient position (when the header names one) and the fields
// of view and slab thickness.
void MeasReader::fillDicomHeader(DcmInfo& info, INTERP_MODE mode)
{
    DicomHeaderFill::Input in;
    in.rawFile = filename;
    if (protoOffset >= 0 && dataOffset >= protoOffset) {
        in.protoOffset = uint64_t(protoOffset);
        in.dataOffset = uint64_t(dataOffset);
    } // otherwise no header text: every key is reported missing
    in.ascMap = &ascMap;
    in.dimCol = dims.value(DIM_COL, 0);
    in.dimSlc = dims.value(DIM_SLC, 0);
    in.dimParMeas = dims.value(DIM_PAR_MEAS, 0);
    in.dimParProt = dims.value(DIM_PAR_PROT, 0);
    for (int i = 0; i < 9; ++i)
        in.rotation[i] = rotation[i];

    DicomHeaderFill::Output out;
    DicomHeaderFill::fill(info, int(mode), in, out);

    if (out.patientPositionFound)
        patientPosition = out.patientPosition;
    if (out.fovSet) {
        fovReadout = out.fovReadout;
        fovPhase = out.fovPhase;
        slabThickness = out.slabThickness;
    }
}
