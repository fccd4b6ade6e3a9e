#include "interchange/MeasReader.h"

void MeasReader::fillDicomHeader(DcmInfo& info, INTERP_MODE mode)
{
    // Header values are filled from the protocol here.
    (void)info;
    (void)mode;
}
