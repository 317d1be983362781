"""Files that lie in a log's own directory. Whoever can write the log can
write there too, so nothing found there (a key file, a checkpoint, a "copy"
of the checkpoints) is kept away from the log's writers."""
from __future__ import annotations

import os


def in_directory_of(path: str, log_path: str) -> bool:
    """True when ``path`` lies in the directory of ``log_path`` (symbolic
    links resolved; False when either directory cannot be reached)."""
    try:
        return os.path.samefile(os.path.dirname(os.path.realpath(path)),
                                os.path.dirname(os.path.realpath(log_path)))
    except OSError:
        return False
