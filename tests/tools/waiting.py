"""Bounded waits for the whole-program tests."""

import time


def wait_until(predicate, timeout=20.0, step=0.05):
    """Polls predicate until it returns something true or the time-out
    passes; its last value either way."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)
