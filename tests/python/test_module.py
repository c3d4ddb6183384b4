import importlib
import subprocess
import sys
import textwrap

import pytest
import vorn_core


def test_constants():
    assert vorn_core.SDK_VERSION_NUMBER == "0.7.0"
    assert vorn_core.CLOUD_API_MANAGE_URL.startswith("https://")
    assert vorn_core.CLOUD_API_MANAGE_URL.endswith("/v1/manage")
    assert vorn_core.MODEL_DOWNLOAD_URL.startswith("https://")
    assert vorn_core.MODEL_DOWNLOAD_URL.endswith("/")
    assert vorn_core.__doc__ == ""


def test_index_status_values_maps_each_name_to_itself_in_order():
    assert list(vorn_core.IndexStatusValues.items()) == [
        ("NotStarted", "NotStarted"),
        ("Building", "Building"),
        ("Ready", "Ready"),
        ("Failed", "Failed"),
    ]


def test_registration_order():
    registered = [name for name in vars(vorn_core) if not name.startswith("__")]
    assert registered == [
        "ModelRef",
        "IndexStatus",
        "IndexInfo",
        "DocumentInfo",
        "QueryResultDocumentInfo",
        "SearchResult",
        "QueryOptions",
        "AddDocumentsOptions",
        "GetDocumentsOptions",
        "SerializedIndex",
        "RefreshResult",
        "IndexStatusValues",
        "serializeToBinary",
        "deserializeFromBinary",
        "JobStatus",
        "JobPhase",
        "JobProgress",
        "MutationResult",
        "MutationOptions",
        "JobStatusResponse",
        "CredentialsInfo",
        "Index",
        "IndexManager",
        "ManageClient",
        "SessionIndex",
        "PushIndexResult",
        "MODEL_DOWNLOAD_URL",
        "SDK_VERSION_NUMBER",
        "CLOUD_API_MANAGE_URL",
        "ThreadBoundError",
        "_rebuild",
    ]


def test_import_again_returns_the_same_module():
    assert importlib.import_module("vorn_core") is vorn_core
    del sys.modules["vorn_core"]
    try:
        again = importlib.import_module("vorn_core")
    finally:
        sys.modules["vorn_core"] = vorn_core
    assert again is vorn_core
    assert again.DocumentInfo is vorn_core.DocumentInfo


def test_classes_cannot_be_changed():
    with pytest.raises(TypeError):
        vorn_core.IndexStatus.Ready = "ready"


SUBINTERPRETER_SCRIPT = textwrap.dedent(
    """
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        import _interpreters as interpreters
    import vorn_core

    interp = interpreters.create()
    try:
        # From Python 3.13 on the failure is returned, not raised.
        failure = interpreters.run_string(interp, "import vorn_core")
    except Exception as error:
        print(type(error).__name__, error)
    else:
        print(failure.formatted if failure is not None else "imported")
    """
)


def test_second_interpreter_is_refused():
    pytest.importorskip("_xxsubinterpreters" if sys.version_info < (3, 13) else "_interpreters")
    out = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETER_SCRIPT],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    ).stdout
    assert "ImportError" in out, out


NUL_NAME = "abc\0def"


@pytest.mark.parametrize("call, error, message", [
    (lambda s: vorn_core.IndexManager(s.project_id, s.project_key, base_url=s.base_url)
     .unload_index(NUL_NAME), RuntimeError, "Index not loaded: abc\0def"),
    (lambda s: vorn_core.Index("n", "cus\0tom"), ValueError,
     "Invalid VornModel 'cus\0tom'. Expected 'vorn-minilm', 'vorn-mediumlm', or 'custom'."),
    (lambda s: vorn_core.SessionIndex("n", "cus\0tom", s.project_id, s.project_key), ValueError,
     "Invalid model_id 'cus\0tom'. Expected 'vorn-minilm', 'vorn-mediumlm', or 'custom'."),
    (lambda s: vorn_core.Index("n", "custom").add_documents(
        [vorn_core.DocumentInfo(NUL_NAME, "t")], [[float("nan")]]), ValueError,
     "Document 'abc\0def' has a non-finite embedding component at position 0"),
])
def test_messages_keep_the_text_after_a_nul(service, call, error, message):
    with pytest.raises(error) as raised:
        call(service)
    assert str(raised.value) == message
