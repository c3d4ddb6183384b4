"""on_progress of the ManageClient build-job methods: called with a JobProgress after each status
answer, on the calling thread; an exception from it ends the wait."""

import threading

import pytest
from vorn_core import DocumentInfo, JobPhase, JobProgress, JobStatus, ManageClient

DOCS = [DocumentInfo("a", "red apples", None, [1.0, 0.0]),
        DocumentInfo("b", "green pears", None, [0.0, 1.0])]


@pytest.fixture
def client(service):
    return ManageClient(service.project_id, service.project_key, base_url=service.base_url)


JOBS = {
    "create_index": lambda c, **kw: c.create_index("fresh", DOCS, "custom", **kw),
    "add_docs": lambda c, **kw: c.add_docs("docs", DOCS, None, **kw),
    "delete_docs": lambda c, **kw: c.delete_docs("docs", ["a"], **kw),
}


def hosted(service):
    service.add_index("docs", [{"id": "a", "text": "x", "embedding": [1.0, 0.0]}])


@pytest.mark.parametrize("job", JOBS)
def test_each_status_answer_is_reported_on_the_calling_thread(job, service, client):
    hosted(service)
    # The job builds at the first status request and completes at the second.
    service.configure(jobSeconds=None, jobPolls=2)
    reports = []
    result = JOBS[job](client, on_progress=lambda p: reports.append((threading.get_ident(), p)))
    assert [thread for thread, _ in reports] == [threading.get_ident()] * 2
    building, done = (p for _, p in reports)
    assert all(type(p) is JobProgress and p.job_id == result.job_id for p in (building, done))
    assert building.status.value == JobStatus.BUILDING
    assert building.current_phase.value in {getattr(JobPhase, n) for n in dir(JobPhase)
                                             if n.isupper()}
    assert 0.0 <= building.progress < 100.0
    assert (done.status.value, done.progress, done.current_phase) == (JobStatus.COMPLETED, 100.0,
                                                                       None)


@pytest.mark.parametrize("job", JOBS)
def test_none_or_nothing_reports_nothing(job, service, client):
    hosted(service)
    assert JOBS[job](client, on_progress=None).doc_count >= 0


@pytest.mark.parametrize("job", JOBS)
def test_an_exception_ends_the_wait_chained_under_runtime_error(job, service, client):
    hosted(service)
    service.configure(jobSeconds=None, jobPolls=3)
    seen = []

    def stop(progress):
        seen.append(progress.job_id)
        raise KeyError("enough")

    with pytest.raises(RuntimeError) as caught:
        JOBS[job](client, on_progress=stop)
    [job_id] = seen
    assert str(caught.value) == (f"on_progress raised an exception; build job {job_id} may "
                                 "still be running on the service")
    assert isinstance(caught.value.__cause__, KeyError)
    assert caught.value.__cause__ is caught.value.__context__
    assert caught.value.__cause__.__traceback__ is not None
    # The job was left running: only one status request was made, and the client goes on.
    assert client.get_job_status(job_id).status.value == JobStatus.BUILDING
    assert client.list_indexes()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.delete_docs("docs", ["a"], on_progress=5),
         "^argument 'on_progress': expected a callable, got int$"),
        (lambda c: c.delete_docs("docs", ["a"], print), "takes at most 2 positional"),
        (lambda c: c.add_docs("docs", DOCS, None, print), "takes at most 3 positional"),
        (lambda c: c.create_index("x", DOCS, "custom", print), "takes at most 3 positional"),
    ],
)
def test_argument_errors(call, message, service, client):
    with pytest.raises(TypeError, match=message):
        call(client)
