"""Plain stand-ins for an inspection module's result and verdict, for tests that
need the protocol and nothing else."""


class Result:
    """A result with plain attributes; no `verdict` attribute at all unless one is given."""

    def __init__(self, details, verdict=None):
        self.details = details
        if verdict is not None:
            self.verdict = verdict


class Verdict:
    def __init__(self, value):
        self.value = value
