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
import weakref as _weakref

from . import _corelatch
from ._corelatch import *  # noqa: F401,F403
from ._corelatch import Error, Module

__all__ = [name for name in dir(_corelatch) if not name.startswith("_")]
__version__ = _corelatch.library_version

# Modules still open at exit are closed while the interpreter can still take
# their stream callbacks' calls.
_open = _weakref.WeakSet()
_connect = Module.connect


def _tracked_connect(*args, **kwargs):
    module = _connect(*args, **kwargs)
    _open.add(module)
    return module


_tracked_connect.__doc__ = _connect.__doc__
Module.connect = staticmethod(_tracked_connect)


@_atexit.register
def _close_all():
    for module in list(_open):
        try:
            module.disconnect()
        except Error:
            pass
