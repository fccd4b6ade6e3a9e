#!/usr/bin/python3
"""Independent read-back of DICOM files for the interchange tests.

For every file given, prints
  FILE <path>
  XFER <transfer syntax UID>
  <gggg,eeee>\t<VR>\t<value>
for every data-set element, taken from the raw bytes: text values decoded as
strict UTF-8 with their padding removed ("<INVALID-UTF8>" when they are not
UTF-8), US values as numbers, OW/OB as the little-endian 16-bit words.
Then PN_DECODED with pydicom's own decoding of the Patient's Name under the
file's Specific Character Set.
"""
import struct
import sys

import pydicom

TEXT_VRS = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "LT", "PN", "SH", "ST", "TM", "UC", "UI", "UR", "UT"}

for path in sys.argv[1:]:
    ds = pydicom.dcmread(path)
    print("FILE", path)
    print("XFER", ds.file_meta.TransferSyntaxUID)
    for tag in list(ds.keys()):
        raw = ds.get_item(tag)
        vr = raw.VR
        value = raw.value if raw.value is not None else b""
        if vr in TEXT_VRS and not isinstance(value, bytes):
            # already converted by pydicom (e.g. the character set itself)
            if isinstance(value, (list, tuple)) or type(value).__name__ == "MultiValue":
                text = "\\".join(str(v) for v in value)
            else:
                text = str(value)
        elif vr in TEXT_VRS:
            try:
                text = value.decode("utf-8").rstrip(" \0")
            except UnicodeDecodeError:
                text = "<INVALID-UTF8>"
        elif vr == "US":
            text = "\\".join(str(v) for v in struct.unpack("<%dH" % (len(value) // 2), value))
        elif vr in ("OW", "OB"):
            text = " ".join(str(v) for v in struct.unpack("<%dH" % (len(value) // 2), value))
        elif vr == "FD":
            text = "\\".join(repr(v) for v in struct.unpack("<%dd" % (len(value) // 8), value))
        else:
            text = value.hex()
        print("%04x,%04x\t%s\t%s" % (tag.group, tag.element, vr, text))
    if "PatientName" in ds:
        print("PN_DECODED", str(ds.PatientName))
