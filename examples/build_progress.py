"""A build job's progress on a tqdm bar: ManageClient.create_index, add_docs and delete_docs call
`on_progress` with a JobProgress after each status answer of the service (every 2 seconds), on
the thread that made the call.

The project's local service double stands in for the hosted service (see hosted.py), told here
to take three status answers for each job, so that the bar moves. tqdm is not a dependency of
vorn_core: `pip install tqdm` (the test requirements pin it).

    PYTHONPATH=build/dev/src/python .venv/bin/python examples/build_progress.py
"""

import json
import os
import urllib.request
from collections.abc import Callable

from hosted import start_service
from quickstart import CORPUS, embed
from tqdm import tqdm
from vorn_core import DocumentInfo, JobProgress, ManageClient


def progress_bar(description: str) -> tuple[tqdm, Callable[[JobProgress], None]]:
    """A bar from 0 to 100 and the on_progress callable that moves it."""
    bar = tqdm(total=100.0, desc=description, unit="%", bar_format="{l_bar}{bar}| {n:.0f}%")

    def on_progress(report: JobProgress) -> None:
        bar.update(report.progress - bar.n)
        phase = report.current_phase.value if report.current_phase else report.status.value
        bar.set_postfix_str(phase)

    return bar, on_progress


def main() -> None:
    service, url = start_service()
    os.environ["VORN_CLOUD_API_MANAGE_URL"] = url
    try:
        # The double's control API: each job ends at its third status request.
        request = urllib.request.Request(
            url.replace("/v1/manage", "/_control/config"),
            data=json.dumps({"jobSeconds": None, "jobPolls": 3}).encode(), method="POST",
            headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request).close()

        client = ManageClient("test-project", "test-key", base_url=url)
        documents = [DocumentInfo(doc_id, text, {"topic": topic}, embed(text))
                     for doc_id, text, topic, _ in CORPUS]
        bar, on_progress = progress_bar("create recipes")
        with bar:
            created = client.create_index("recipes", documents, "custom", on_progress=on_progress)
        print(f"created {created.index_name!r}: {created.doc_count} documents")

        bar, on_progress = progress_bar("delete one")
        with bar:
            client.delete_docs("recipes", [documents[0].id], on_progress=on_progress)
        print(f"now {client.get_index('recipes').doc_count} documents")
    finally:
        service.stdin.close()
        service.wait(timeout=10)


if __name__ == "__main__":
    main()
