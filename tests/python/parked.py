"""Tests that involve threads meet inside the program, never by timing: a thread
runs an engine call and waits at a `Parking` inside it (a fit's callback, a
Python forward or op) while the test acts, then goes on. Whatever a thread
raises is raised again by the test."""

import threading


class Parking:
    """A place inside an engine call where its thread waits until released."""

    def __init__(self):
        self.parked, self.release = threading.Event(), threading.Event()

    def wait_here(self):
        self.parked.set()
        self.release.wait()


def on_thread(call):
    """Runs call on a thread of its own and returns its result; raises what it raised."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except BaseException as error:  # noqa: BLE001 - raised again below
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


def while_parked(call, parking, body):
    """Runs call on a thread of its own; once that thread waits at parking, runs
    body on this one, then releases it. Raises what either raised; returns body's
    result."""
    errors = []

    def run():
        try:
            call()
        except BaseException as error:  # noqa: BLE001 - raised again below
            errors.append(error)
        finally:
            parking.parked.set()  # a call that failed before parking

    thread = threading.Thread(target=run)
    thread.start()
    parking.parked.wait()
    try:
        result = None if errors else body()
    finally:
        parking.release.set()
        thread.join()
    if errors:
        raise errors[0]
    return result


def parked_fit(graph, loader, body, **fit):
    """while_parked for graph.fast_fit(loader, ...), parked in its first callback,
    which then stops the fit."""
    parking = Parking()

    def callback(epoch, train_loss, monitored):
        parking.wait_here()
        return True

    fit = {"epochs": 10**6, "verbose": False, **fit}
    return while_parked(lambda: graph.fast_fit(loader, callback=callback, **fit), parking, body)
