"""``python -m pelagrin_kit`` runs the ``pelagrin`` command line."""

import sys

from pelagrin_kit.cli import main

sys.exit(main())
