"""JSON text for the agent: compact, and strictly JSON.

``json.dumps`` writes NaN and the infinities as the bare words ``NaN`` and
``Infinity``, which are not JSON: an agent with a strict reader answers such
a line with a parse error that names no request, and the call never returns.
"""

from __future__ import annotations

import json
from typing import Any


# What json.dumps builds for these options on every call, built once.
_encode = json.JSONEncoder(separators=(",", ":"), allow_nan=False, ensure_ascii=False).encode


def dumps(value: Any, where: str) -> str:
    """``value`` as compact JSON text; ``where`` names it in the error.

    Raises ValueError ``"<where>: a value has no JSON form (NaN or infinity)"``
    when ``value`` holds a float NaN or infinity. Other errors of
    ``json.dumps`` (a type it cannot write, a circular reference) pass as they are.
    """
    try:
        return _encode(value)
    except ValueError as error:
        if not str(error).startswith("Out of range float values"):
            raise
        raise ValueError(f"{where}: a value has no JSON form (NaN or infinity)") from None
