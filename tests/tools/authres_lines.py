"""Authentication-Results values as check_authres.py reads them."""

import os
import subprocess
import sys
import tempfile

CHECK_AUTHRES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_authres.py")


def authres_lines(values):
    """check_authres.py's line for each Authentication-Results value."""
    with tempfile.NamedTemporaryFile("w", suffix=".hdr", delete=False) as handle:
        for value in values:
            handle.write("Authentication-Results: %s\n" % value)
        path = handle.name
    try:
        done = subprocess.run([sys.executable, CHECK_AUTHRES, path],
                              capture_output=True, timeout=60, check=True)
        return done.stdout.decode().splitlines()
    finally:
        os.unlink(path)
