"""The part ids of a lot, numbered in the order first seen, in a few bytes each.

A dict of str to int takes some 140 bytes a part, more than a one-row part's line in
the file; here the ids' bytes sit end to end in one buffer and an open-addressing
table of part numbers finds them, about 20 bytes a part.
"""

from __future__ import annotations

from array import array

_EMPTY = -1
_FIRST_SIZE = 1 << 10


class PartIds:
    """Distinct byte strings, numbered 0, 1, ... as added."""

    def __init__(self) -> None:
        self._blob = bytearray()
        self._ends = array("q")  # id i is _blob[_ends[i - 1]:_ends[i]]
        self._table = array("i", [_EMPTY]) * _FIRST_SIZE
        self._mask = _FIRST_SIZE - 1

    def __len__(self) -> int:
        return len(self._ends)

    def key(self, number: int) -> bytes:
        ends = self._ends
        return bytes(self._blob[ends[number - 1] if number else 0:ends[number]])

    def find_or_add(self, key: bytes) -> int:
        """The number of `key`, or ~number when it is new and has just been added."""
        blob, ends, table, mask = self._blob, self._ends, self._table, self._mask
        slot = hash(key) & mask
        while (number := table[slot]) != _EMPTY:
            if blob[ends[number - 1] if number else 0:ends[number]] == key:
                return number
            slot = (slot + 1) & mask
        number = len(ends)
        blob += key
        ends.append(len(blob))
        table[slot] = number
        if 2 * len(ends) > mask:  # at most half full, so probes stay short
            self._grow()
        return ~number

    def _grow(self) -> None:
        size = 2 * (self._mask + 1)
        table, mask = array("i", [_EMPTY]) * size, size - 1
        for number in range(len(self._ends)):
            slot = hash(self.key(number)) & mask
            while table[slot] != _EMPTY:
                slot = (slot + 1) & mask
            table[slot] = number
        self._table, self._mask = table, mask
