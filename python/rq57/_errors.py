"""The exceptions of the rq57 package (raised by its native side too)."""

from typing import Iterable, Optional

__all__ = ["Error", "CalibrationError"]


class Error(Exception):
    """A sensor failure: bring-up, the calibration block, the temperature, a closed sensor.

    The message tells the whole story in one line, followed by the i2c-dev
    transport's log lines during the operation (repeats counted). The parts:

    step             the step of the flow that failed ("boot probe", "sample", ...) or None
    reason           why, in words ("a bus transfer failed", ...)
    status           the driver core's status code (0 when the failure is not the core's)
    errno            errno of the first failed bus transfer, or None
    failed_accesses  how many register accesses failed
    log              the transport's log lines, as a tuple of strings
    """

    def __init__(self, message: str, *, step: Optional[str] = None, reason: Optional[str] = None, status: int = 0,
                 errno: Optional[int] = None, failed_accesses: int = 0, log: Iterable[str] = ()) -> None:
        super().__init__(message)
        self.step = step
        self.reason: str = reason if reason is not None else message
        self.status = status
        self.errno = errno
        self.failed_accesses = failed_accesses
        self.log = tuple(log)


class CalibrationError(Error):
    """A calibration that failed or was refused by the plausibility checks.

    `status` is the core's status (for example -2 when samples had no distance,
    -8 when step-LSB calibration did not converge); `reason` says why in words.
    The sensor was put back as it ranged before the calibration started.
    """


# Shown, raised and pickled as what users catch: rq57.Error, rq57.CalibrationError.
Error.__module__ = CalibrationError.__module__ = "rq57"
