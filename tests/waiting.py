"""Waiting for a condition in a test, instead of sleeping for a fixed time."""

import time


def wait_until(check, timeout=5.0):
    """True as soon as check() is true, False when it is still false after the timeout."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.05)
    return check()


def wait_for(what, check, timeout=20.0):
    """The first true value of check(); fails the test, naming what, after the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)
