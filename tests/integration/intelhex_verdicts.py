# Reads each Intel HEX file named on the command line with python3-intelhex
# and prints one line per file: "ok" and a digest of where its bytes go (each
# address with its byte, in address order), or the name of the error it raised.
import hashlib
import sys

import intelhex

for name in sys.argv[1:]:
    try:
        placed = intelhex.IntelHex(name)
        digest = hashlib.sha256()
        for address in sorted(placed.addresses()):
            digest.update(b"%x:%02x;" % (address, placed[address]))
        print("ok", digest.hexdigest())
    except Exception as error:  # every refusal is a verdict
        print(type(error).__name__)
