"""Unpickling of corpus-file metadata that admits plain data only.

A corpus file is untrusted input: its metadata trailer is read with an unpickler that resolves
no global except the few that rebuild plain values (sets, complex numbers, byte arrays) and
NumPy arrays and scalars. Anything else raises ``pickle.UnpicklingError``, so loading a file
never runs code from it.
"""

import io
import pickle

_ALLOWED = {
    ("builtins", "set"),
    ("builtins", "frozenset"),
    ("builtins", "bytearray"),
    ("builtins", "complex"),
    ("builtins", "slice"),
    ("builtins", "range"),
    # NumPy arrays and scalars (module paths of NumPy 1.x and 2.x).
    ("numpy", "ndarray"),
    ("numpy", "dtype"),
    ("numpy.core.multiarray", "_reconstruct"),
    ("numpy.core.multiarray", "scalar"),
    ("numpy._core.multiarray", "_reconstruct"),
    ("numpy._core.multiarray", "scalar"),
    ("numpy.core.numeric", "_frombuffer"),
    ("numpy._core.numeric", "_frombuffer"),
}


class _PlainDataUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) in _ALLOWED:
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"global '{module}.{name}' is not allowed in corpus metadata")

    def persistent_load(self, pid):
        raise pickle.UnpicklingError("persistent ids are not allowed in corpus metadata")


def loads(data):
    """Unpickle ``data`` (bytes), admitting only plain data and NumPy arrays and scalars."""
    return _PlainDataUnpickler(io.BytesIO(data)).load()
