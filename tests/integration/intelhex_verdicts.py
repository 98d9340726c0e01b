# Reads each Intel HEX file named on the command line with python3-intelhex
# and prints one line per file: "ok", or the name of the error it raised.
import sys

import intelhex

for name in sys.argv[1:]:
    try:
        intelhex.IntelHex(name)
        print("ok")
    except Exception as error:  # every refusal is a verdict
        print(type(error).__name__)
