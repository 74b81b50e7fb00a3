"""CoreLatch devices from Python.

    import corelatch
    for spec in corelatch.find("USB"):
        print(spec)
    with corelatch.Module.connect(0x40F5849A) as m:
        print(hex(m.system[0].get_serial_number()))

Every failed library call raises corelatch.Error (with .code and .name) or its
subclass for the code: corelatch.Timeout, corelatch.NotFound, ...
"""

import atexit as _atexit

from . import _corelatch
from ._corelatch import *  # noqa: F401,F403

__all__ = [name for name in dir(_corelatch) if not name.startswith("_")]
__version__ = _corelatch.library_version

# Modules and links still open at exit are closed while the interpreter can
# still take their stream callbacks' calls and before the library's transports
# shut down.
_atexit.register(_corelatch._close_all)
