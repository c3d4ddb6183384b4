"""Objects give back what they hold: threads, descriptors and memory return near their baseline
after many objects of each class are created and collected, also when an object is collected on
a thread other than the one that created it."""

import gc
import os
import sys
import threading

import numpy as np
import pytest
from conftest import RESIDENT_MEMORY_TELLS, resident_bytes
from vorn_core import DocumentInfo, Index, IndexManager, ManageClient, SessionIndex

MB = 1 << 20
HOSTED = [{"id": f"d{i}", "text": f"hosted text {i}", "embedding": [float(i), 1.0, 0.0]}
          for i in range(3)]


def usage_now():
    """(Python threads, OS threads, descriptors, resident bytes) of this process."""
    gc.collect()
    return (threading.active_count(), len(os.listdir("/proc/self/task")),
            len(os.listdir("/proc/self/fd")), resident_bytes())


def assert_near(before, after, memory_margin):
    # Margins are generous: pools, caches and the allocator's free lists keep some of what was
    # used, but a leak of every object (or of its threads and sockets) goes far beyond them.
    python_threads, os_threads, fds, rss = before
    assert after[0] <= python_threads, (before, after)
    assert after[1] <= os_threads + 4, (before, after)
    assert after[2] <= fds + 8, (before, after)
    if RESIDENT_MEMORY_TELLS:
        assert after[3] <= rss + memory_margin, (before, after)


@pytest.fixture
def reports_to(service, monkeypatch):
    """Usage reports of sessions and managers created from here on go to the double."""
    monkeypatch.setenv("VORN_CLOUD_API_MANAGE_URL", service.base_url)
    return service


def small_index():
    index = Index("small", "custom")
    index.add_documents([DocumentInfo(str(i), f"text number {i}") for i in range(4)],
                        [[float(i), 1.0] for i in range(4)])
    return index


def megabyte_index():
    """An index whose vectors take 1 MB."""
    index = Index("big", "custom")
    index.add_documents([DocumentInfo(str(i), "x") for i in range(64)],
                        np.ones((64, MB // 4 // 64), dtype=np.float32))
    return index


def session(service):
    return SessionIndex("s", "custom", service.project_id, service.project_key)


def loaded_manager(service):
    manager = IndexManager(service.project_id, service.project_key, base_url=service.base_url)
    manager.load_index("docs", auto_refresh=True, polling_interval_in_seconds=60)
    return manager


def manage_client(service):
    return ManageClient(service.project_id, service.project_key, base_url=service.base_url)


# Each class with how many objects to make and the memory margin.
CLASSES = [
    pytest.param(lambda service: small_index(), 1000, 16 * MB, id="Index"),
    pytest.param(session, 1000, 24 * MB, id="SessionIndex"),
    pytest.param(manage_client, 1000, 24 * MB, id="ManageClient"),
    pytest.param(loaded_manager, 1000, 24 * MB, id="IndexManager"),
]


@pytest.mark.parametrize("make, count, memory_margin", CLASSES)
def test_collected_objects_give_back_what_they_held(reports_to, make, count, memory_margin):
    reports_to.add_index("docs", HOSTED)
    for _ in range(3):  # first uses start process-wide pools and caches
        make(reports_to)
    before = usage_now()
    for _ in range(count):
        obj = make(reports_to)
        del obj
    assert_near(before, usage_now(), memory_margin)


def in_cycle(obj):
    """A list that holds obj and itself: only the cycle collector frees it."""
    cycle = [obj]
    cycle.append(cycle)
    return cycle


def collect_on_another_thread(objects, collect):
    """Drops the only references to objects on a worker thread: by clearing the list there, or
    by the cycle collector running there."""
    if collect == "dropped":
        worker = threading.Thread(target=objects.clear)
    else:
        cycles = [in_cycle(obj) for obj in objects]
        objects.clear()
        del cycles
        worker = threading.Thread(target=gc.collect)
    worker.start()
    worker.join()


@pytest.mark.parametrize("collect", ["dropped", "cycle"])
@pytest.mark.parametrize("make, memory_margin", [
    pytest.param(lambda service: megabyte_index(), 32 * MB, id="Index"),
    pytest.param(session, 24 * MB, id="SessionIndex"),
])
def test_objects_collected_on_another_thread_are_released_and_reported(
        reports_to, monkeypatch, make, memory_margin, collect):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report))
    for _ in range(3):
        make(reports_to)
    before = usage_now()
    gc.disable()  # the cycles must wait for the worker's collector
    try:
        # 100 objects, 10 alive at a time.
        for _ in range(10):
            collect_on_another_thread([make(reports_to) for _ in range(10)], collect)
    finally:
        gc.enable()
    assert len(reports) == 100
    assert all("dropped on a thread" in str(r.exc_value) for r in reports)
    assert_near(before, usage_now(), memory_margin)
