"""python -m dorla.fusion_calibrate: the command line."""

import sys

from .cli import main

sys.exit(main())
