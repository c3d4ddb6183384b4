"""In-memory state of the service double: hosted indexes, build jobs, uploads, download files,
and the management actions that read and change them. Every public method takes the lock."""

import datetime
import secrets
import threading
import time

import formats
from formats import PayloadError

MODEL_VERSION = "1.0"
# Phase of a running job by how far it has come (fraction of its run).
_PHASES = [(0.2, "downloading"), (0.35, "deserializing"), (0.5, "generating_embeddings"),
           (0.8, "building_index"), (0.95, "uploading"), (1.01, "cleanup")]
_ACTIVE = ("pending_upload", "uploading", "building")


class ActionError(Exception):
    """A request the service refuses: HTTP status and message."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def _need(body, key, kind, what=None):
    value = body.get(key)
    if not isinstance(value, kind) or isinstance(value, bool) and kind is not bool:
        raise ActionError(400, f"'{key}' must be {what or kind.__name__}")
    return value


def _documents(items, key="docs"):
    if not isinstance(items, list):
        raise ActionError(400, f"'{key}' must be an array")
    try:
        return [formats.check_document(item) for item in items]
    except PayloadError as err:
        raise ActionError(400, str(err)) from None


def _common_dimension(docs, start=None):
    """The one embedding length of docs (or start); a job error names the first odd one."""
    dim = start
    for doc in docs:
        length = len(doc["embedding"] or [])
        if dim is None:
            dim = length
        elif length != dim:
            raise PayloadError(f"Inconsistent embedding dimensions: expected {dim}, "
                               f"got {length} in doc '{doc['id']}'")
    return dim or 0


class Store:
    def __init__(self, project_id, project_name, job_seconds, job_polls):
        self.project_id = project_id
        self.project_name = project_name
        self._defaults = {"jobSeconds": job_seconds, "jobPolls": job_polls, "jobError": None}
        self._lock = threading.Lock()
        self._last_stamp_ms = 0
        self.reset()

    # ----- control -----

    def reset(self):
        with self._lock:
            self.config = dict(self._defaults)
            self._indexes = {}  # name -> index dict, in creation order
            self._jobs = {}
            self._uploads = {}  # token -> job id
            self._files = {}  # path -> (content type, bytes)
            self._counter = 0

    def configure(self, changes):
        kinds = {"jobSeconds": (int, float), "jobPolls": int, "jobError": str}
        for key, value in changes.items():
            if key not in kinds:
                raise ActionError(400, f"unknown setting '{key}'")
            if value is not None and (not isinstance(value, kinds[key]) or
                                      isinstance(value, bool)):
                raise ActionError(400, f"setting '{key}' has the wrong type")
        with self._lock:
            self.config.update(changes)

    def put_index(self, body):
        """Create or replace a ready index directly from {"name", "modelId", "documents",
        "dimension"?}; answers its IndexInfo."""
        name = _need(body, "name", str, "a string")
        model_id = body.get("modelId", "custom")
        docs = _documents(body.get("documents", []), "documents")
        dim = body.get("dimension")
        if dim is not None and (not isinstance(dim, int) or isinstance(dim, bool) or dim < 0):
            raise ActionError(400, "'dimension' must be a non-negative integer")
        try:
            dim = _common_dimension(docs, dim)
        except PayloadError as err:
            raise ActionError(400, str(err)) from None
        with self._lock:
            index = self._index_for_build(name, model_id)
            self._replace_docs(index, docs, dim)
            return self._info(index)

    # ----- management actions -----

    def validate(self, valid, project_id):
        return {"valid": valid, "projectName": self.project_name if valid else "",
                "projectId": project_id}

    def dispatch(self, action, body, origin):
        """Answer one management action: (status, JSON value)."""
        handler = getattr(self, "_do_" + action, None) if action.isalnum() else None
        if handler is None:
            raise ActionError(400, f"Unknown action: {action}")
        with self._lock:
            self._tick()
            return 200, handler(body, origin)

    def _do_listIndexes(self, body, origin):
        return [self._info(index) for index in self._indexes.values()]

    def _do_getIndex(self, body, origin):
        return self._info(self._named(body))

    def _do_getIndexUrl(self, body, origin):
        index = self._named(body)
        if not index["built"]:
            raise ActionError(409, f"Index '{index['name']}' is not ready")
        token = f"{index['id']}-v{index['version']}"
        index_path, docs_path = f"/files/index/{token}.vorn", f"/files/docs/{token}.json"
        if index_path not in self._files:
            docs = list(index["docs"].values())
            dim = index["dimension"]
            blob = formats.container_v2(
                index["name"], str(index["version"]),
                {"id": index["model_id"], "version": MODEL_VERSION},
                [d["id"] for d in docs], [d["embedding"] for d in docs], dim)
            self._files[index_path] = ("application/octet-stream", blob, index["name"])
            self._files[docs_path] = ("application/json", formats.documents_json(docs),
                                      index["name"])
        return {"indexUrl": origin + index_path, "jsonUrl": origin + docs_path}

    def _do_getDocs(self, body, origin):
        docs = self._named(body)["docs"]
        options = body.get("options") or {}
        if not isinstance(options, dict):
            raise ActionError(400, "'options' must be an object")
        wanted = options.get("docIds")
        if wanted is not None:
            if not isinstance(wanted, list) or not all(isinstance(i, str) for i in wanted):
                raise ActionError(400, "'options.docIds' must be an array of strings")
            wanted = set(wanted)
        out = []
        for doc in docs.values():
            if wanted is None or doc["id"] in wanted:
                item = {"id": doc["id"], "text": doc["text"], "metadata": doc["metadata"]}
                if doc["embedding"]:
                    item["embedding"] = doc["embedding"]
                out.append(item)
        return out

    def _do_deleteIndex(self, body, origin):
        name = self._named(body)["name"]
        del self._indexes[name]
        self._files = {p: f for p, f in self._files.items() if f[2] != name}
        return True

    def _do_getJobStatus(self, body, origin):
        job = self._jobs.get(_need(body, "jobId", str, "a string"))
        if job is None:
            raise ActionError(404, f"Job '{body['jobId']}' not found")
        if job["status"] == "building":
            job["polls"] += 1
            if self._due(job):
                self._finish(job)
        return self._job_json(job)

    def _do_initUpload(self, body, origin):
        name = _need(body, "indexName", str, "a string")
        model_id = _need(body, "modelId", str, "a string")
        doc_count = _need(body, "docCount", int, "a non-negative integer")
        dimension = _need(body, "dimension", int, "a non-negative integer")
        if doc_count < 0 or dimension < 0:
            raise ActionError(400, "'docCount' and 'dimension' must be non-negative")
        self._index_for_build(name, model_id, placeholder=True)
        token = secrets.token_urlsafe(12)
        job = self._new_job("create", name, "pending_upload", model_id=model_id,
                            doc_count=doc_count, dimension=dimension, payload=None)
        self._uploads[token] = job["id"]
        return {"jobId": job["id"], "uploadUrl": f"{origin}/uploads/{token}", "expiresIn": 3600}

    def _do_startBuild(self, body, origin):
        job = self._jobs.get(_need(body, "jobId", str, "a string"))
        if job is None or job["kind"] != "create":
            raise ActionError(404, f"Upload job '{body['jobId']}' not found")
        if job["status"] != "uploading":
            raise ActionError(409, f"Job '{job['id']}' is {job['status']}, "
                                   "expected an uploaded payload")
        self._start(job)
        return {"jobId": job["id"], "status": job["status"]}

    def _do_addDocs(self, body, origin):
        name = self._named(body)["name"]
        docs = _documents(body.get("docs"))
        options = body.get("options") or {}
        upsert = options.get("upsert", True) if isinstance(options, dict) else None
        if not isinstance(upsert, bool):
            raise ActionError(400, "'options.upsert' must be a boolean")
        job = self._new_job("add", name, "building", docs=docs, upsert=upsert)
        return {"jobId": job["id"], "status": job["status"]}

    def _do_deleteDocs(self, body, origin):
        name = self._named(body)["name"]
        ids = body.get("docIds")
        if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
            raise ActionError(400, "'docIds' must be an array of strings")
        job = self._new_job("delete", name, "building", ids=ids)
        return {"jobId": job["id"], "status": job["status"]}

    def _do_pushLocalIndex(self, body, origin):
        name = _need(body, "indexName", str, "a string")
        docs = _documents(body.get("docs"))
        existing = self._indexes.get(name)
        model_id = existing["model_id"] if existing else "custom"
        self._index_for_build(name, model_id, placeholder=True)
        job = self._new_job("push", name, "building", docs=docs, model_id=model_id)
        return {"jobId": job["id"], "status": job["status"]}

    # ----- uploads and files -----

    def upload(self, token, data):
        with self._lock:
            job = self._jobs.get(self._uploads.get(token, ""))
            if job is None:
                raise ActionError(404, "Unknown upload URL")
            if job["status"] not in ("pending_upload", "uploading"):
                raise ActionError(409, f"Job '{job['id']}' no longer takes uploads")
            job["payload"] = bytes(data)
            job["status"] = "uploading"
            job["updated_at"] = self._stamp()
            return {"ok": True}

    def file(self, path):
        """(content type, bytes) of a download path, or None."""
        with self._lock:
            self._tick()
            entry = self._files.get(path)
            return entry[:2] if entry else None

    # ----- internals (lock held) -----

    def _stamp(self):
        # Strictly increasing, fixed-width: pollers compare these texts byte-wise.
        now_ms = max(int(time.time() * 1000), self._last_stamp_ms + 1)
        self._last_stamp_ms = now_ms
        moment = datetime.datetime.fromtimestamp(now_ms / 1000, datetime.timezone.utc)
        return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now_ms % 1000:03d}Z"

    def _next_id(self, prefix):
        self._counter += 1
        return f"{prefix}-{self._counter:04d}"

    def _named(self, body):
        name = _need(body, "indexName", str, "a string")
        index = self._indexes.get(name)
        if index is None:
            raise ActionError(404, f"Index '{name}' not found")
        return index

    def _index_for_build(self, name, model_id, placeholder=False):
        """The index a build fills: the existing one, or a new empty one."""
        index = self._indexes.get(name)
        if index is None:
            stamp = self._stamp()
            index = {"id": self._next_id("idx"), "name": name, "version": 0, "built": False,
                     "model_id": model_id, "dimension": 0, "docs": {},
                     "created_at": stamp, "updated_at": stamp}
            self._indexes[name] = index
        elif not placeholder:
            index["model_id"] = model_id
        return index

    def _replace_docs(self, index, docs, dimension):
        index["docs"] = {}
        for doc in docs:
            index["docs"][doc["id"]] = doc
        self._changed(index, dimension)

    def _changed(self, index, dimension):
        index["dimension"] = dimension
        index["version"] += 1
        index["built"] = True
        index["updated_at"] = self._stamp()

    def _info(self, index):
        running = [j["status"] for j in self._jobs.values()
                   if j["index_name"] == index["name"] and j["status"] in _ACTIVE]
        if "building" in running:
            status = "Building"
        elif index["built"]:
            status = "Ready"
        else:
            status = "NotStarted" if running else "Failed"
        return {"id": index["id"], "name": index["name"], "version": str(index["version"]),
                "status": status, "docCount": len(index["docs"]),
                "createdAt": index["created_at"], "updatedAt": index["updated_at"],
                "model": {"id": index["model_id"], "version": MODEL_VERSION}}

    def _new_job(self, kind, name, status, **params):
        stamp = self._stamp()
        job = {"id": self._next_id("job"), "kind": kind, "index_name": name, "status": status,
               "error": None, "created_at": stamp, "updated_at": stamp, "completed_at": None,
               "started": None, "polls": 0, **params}
        self._jobs[job["id"]] = job
        if status == "building":
            self._start(job)
        return job

    def _start(self, job):
        job["status"] = "building"
        job["started"] = time.monotonic()
        job["polls"] = 0
        job["updated_at"] = self._stamp()

    def _fraction(self, job):
        done = 0.0
        seconds, polls = self.config["jobSeconds"], self.config["jobPolls"]
        if seconds is not None:
            done = max(done, (time.monotonic() - job["started"]) / seconds if seconds > 0 else 1)
        if polls is not None:
            done = max(done, job["polls"] / polls if polls > 0 else 1)
        return done

    def _due(self, job):
        return self._fraction(job) >= 1

    def _tick(self):
        for job in self._jobs.values():
            if job["status"] == "building" and self._due(job):
                self._finish(job)

    def _finish(self, job):
        try:
            if self.config["jobError"] is not None:
                raise PayloadError(str(self.config["jobError"]))
            getattr(self, "_apply_" + job["kind"])(job)
            job["status"] = "completed"
        except PayloadError as err:
            job["status"], job["error"] = "failed", str(err)
        job["payload"] = job["docs"] = None
        job["updated_at"] = job["completed_at"] = self._stamp()

    def _apply_create(self, job):
        docs, dim = formats.parse_bulk_payload(job["payload"])
        if len(docs) != job["doc_count"] or dim != job["dimension"]:
            raise PayloadError(
                f"payload holds {len(docs)} documents of dimension {dim}, announced "
                f"{job['doc_count']} of dimension {job['dimension']}")
        self._build(job, docs, dim, job["model_id"])

    def _apply_push(self, job):
        self._build(job, job["docs"], _common_dimension(job["docs"]), job["model_id"])

    def _build(self, job, docs, dim, model_id):
        seen = set()
        for doc in docs:
            if doc["id"] in seen:
                raise PayloadError(f"duplicate document id: {doc['id']}")
            seen.add(doc["id"])
        index = self._index_for_build(job["index_name"], model_id)
        self._replace_docs(index, docs, dim)

    def _apply_add(self, job):
        index = self._indexes.get(job["index_name"])
        if index is None:
            raise PayloadError(f"Index '{job['index_name']}' no longer exists")
        start = index["dimension"] if index["docs"] else None
        dim = _common_dimension(job["docs"], start)
        if not job["upsert"]:
            for doc in job["docs"]:
                if doc["id"] in index["docs"]:
                    raise PayloadError(f"Document already exists: {doc['id']}")
        for doc in job["docs"]:
            index["docs"][doc["id"]] = doc
        self._changed(index, dim)

    def _apply_delete(self, job):
        index = self._indexes.get(job["index_name"])
        if index is None:
            raise PayloadError(f"Index '{job['index_name']}' no longer exists")
        for doc_id in job["ids"]:
            index["docs"].pop(doc_id, None)
        self._changed(index, index["dimension"] if index["docs"] else 0)

    def _job_json(self, job):
        progress, phase = 0.0, None
        if job["status"] == "building":
            fraction = min(self._fraction(job), 0.99)
            progress = round(fraction * 100, 1)
            phase = next(name for limit, name in _PHASES if fraction < limit)
        elif job["status"] == "completed":
            progress = 100.0
        return {"jobId": job["id"], "status": job["status"], "progress": progress,
                "currentPhase": phase, "error": job["error"], "createdAt": job["created_at"],
                "updatedAt": job["updated_at"], "completedAt": job["completed_at"]}
