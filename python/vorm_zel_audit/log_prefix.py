"""A log's first lines, as a notary needs them: where the N-th line ends,
and the Merkle tree over its lines with the roots at chosen sizes."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import BinaryIO, Dict, Iterable, Optional

from .line_stream import BLOCK, line_batches
from .merkle import RightEdge


def offset_after_lines(handle: BinaryIO, count: int, block: int = BLOCK) -> Optional[int]:
    """The byte offset just after the ``count``-th line feed of ``handle``,
    or None when it has fewer. Counting line feeds (``bytes.count`` runs at
    memory speed) proves where the lines a tree covers end, whatever the
    lines hold: empty, repeated or alike."""
    if count <= 0:
        return 0
    handle.seek(0)
    position = 0
    left = count
    while True:
        data = handle.read(block)
        if not data:
            return None
        found = data.count(b"\n")
        if found < left:
            left -= found
            position += len(data)
            continue
        rest = data.split(b"\n", left)[-1]  # what follows the left-th line feed of this block
        return position + len(data) - len(rest)


@dataclass
class Extension:
    """What reading more lines into a tree gave: the offset just after its
    last line and the root at each wanted size it passed."""

    offset: int
    roots: Dict[int, bytes] = field(default_factory=dict)


def extend_tree(edge: RightEdge, handle: BinaryIO, start: int, end: int, sizes: Iterable[int] = (),
                stop: Optional[int] = None) -> Extension:
    """Append to ``edge`` (in place) the complete lines of ``handle`` from
    byte ``start`` (where a line begins) to ``end``, stopping once the tree
    has ``stop`` leaves; records the root whenever its size is one of
    ``sizes``."""
    wanted = set(size for size in sizes if size >= edge.size and (stop is None or size <= stop))
    result = Extension(start)
    if edge.size in wanted:
        result.roots[edge.size] = edge.root()
    if stop is not None:
        if edge.size >= stop:
            return result
        wanted.add(stop)
    marks = sorted(size for size in wanted if size > edge.size)
    mark = 0  # the next size to stop at, marks[mark]
    for offset, lines in line_batches(handle, start, end):
        used = 0
        while mark < len(marks) and marks[mark] - edge.size <= len(lines) - used:
            take = marks[mark] - edge.size
            mark += 1
            edge.extend(lines[used:used + take])
            used += take
            result.roots[edge.size] = edge.root()
            if stop is not None and edge.size >= stop:
                result.offset = offset + sum(map(len, lines[:used])) + used
                return result
        edge.extend(lines[used:] if used else lines)
        result.offset = offset + sum(map(len, lines)) + len(lines)
    return result
