import os
from collections.abc import Callable, Sequence
from typing import Any, ClassVar, Final, Protocol, TypeAlias, TypedDict

from typing_extensions import Buffer, Self, disjoint_base

# The filter grammar: a condition on one metadata field, or "$and" / "$or" of a list of filters.
_Operand: TypeAlias = str | int | float
_Operands: TypeAlias = Sequence[_Operand]  # a list at run time; a tuple is refused
_FilterCondition = TypedDict(
    "_FilterCondition",
    {
        "$eq": _Operand,
        "$ne": _Operand,
        "$gt": _Operand,
        "$gte": _Operand,
        "$lt": _Operand,
        "$lte": _Operand,
        "$near": str,
        "$in": _Operands,
        "$nin": _Operands,
    },
    total=False,
)

class _FieldFilter(TypedDict):
    field: str
    condition: _FilterCondition

_AndFilter = TypedDict("_AndFilter", {"$and": list[_MetadataFilter]})
_OrFilter = TypedDict("_OrFilter", {"$or": list[_MetadataFilter]})
_MetadataFilter: TypeAlias = _FieldFilter | _AndFilter | _OrFilter

# A numpy array (its stubs declare the buffer protocol only from Python 3.12 on).
class _Array(Protocol):
    def __array__(self) -> Any: ...

# A vector: a sequence of numbers, or a 1-D float32 or float64 array (any buffer); several
# vectors: a sequence of them, or a 2-D array.
_Vector: TypeAlias = Sequence[float] | Buffer | _Array
_Vectors: TypeAlias = Sequence[Sequence[float]] | Buffer | _Array

MODEL_DOWNLOAD_URL: Final[str]
SDK_VERSION_NUMBER: Final[str]
CLOUD_API_MANAGE_URL: Final[str]
IndexStatusValues: dict[str, str]

@disjoint_base
class ModelRef:
    id: str
    version: str
    def __new__(cls, id: str, version: str) -> ModelRef: ...

@disjoint_base
class IndexStatus:
    NotStarted: ClassVar[str]
    Building: ClassVar[str]
    Ready: ClassVar[str]
    Failed: ClassVar[str]
    value: str
    def __new__(cls, value: str) -> IndexStatus: ...

@disjoint_base
class IndexInfo:
    id: str
    name: str
    version: str
    status: str
    doc_count: int
    created_at: str
    updated_at: str
    model: ModelRef
    def __new__(
        cls,
        id: str,
        name: str,
        version: str,
        status: str,
        doc_count: int,
        created_at: str,
        updated_at: str,
        model: ModelRef,
    ) -> IndexInfo: ...

@disjoint_base
class DocumentInfo:
    id: str
    text: str
    metadata: dict[str, str] | None
    embedding: list[float] | None
    def __new__(
        cls,
        id: str,
        text: str,
        metadata: dict[str, str] | None = None,
        embedding: _Vector | None = None,
    ) -> DocumentInfo: ...

@disjoint_base
class QueryResultDocumentInfo:
    id: str
    text: str
    metadata: dict[str, str] | None
    score: float
    def __new__(
        cls,
        id: str,
        text: str,
        metadata: dict[str, str] | None = None,
        score: float = 0.0,
    ) -> QueryResultDocumentInfo: ...

@disjoint_base
class SearchResult:
    docs: list[QueryResultDocumentInfo]
    query: str
    index_name: str | None
    time_taken_ms: int | None
    def __new__(
        cls,
        docs: Sequence[QueryResultDocumentInfo],
        query: str,
        index_name: str | None = None,
        time_taken_ms: int | None = None,
    ) -> SearchResult: ...

@disjoint_base
class QueryOptions:
    embedding: list[float] | None
    top_k: int | None
    alpha: float | None
    filter: Any
    def __new__(
        cls,
        embedding: _Vector | None = None,
        top_k: int | None = None,
        alpha: float | None = None,
        filter: Any = None,
    ) -> QueryOptions: ...

@disjoint_base
class AddDocumentsOptions:
    upsert: bool
    def __new__(cls, upsert: bool = True) -> AddDocumentsOptions: ...

@disjoint_base
class GetDocumentsOptions:
    doc_ids: list[str] | None
    def __new__(cls, doc_ids: Sequence[str] | None = None) -> GetDocumentsOptions: ...

@disjoint_base
class SerializedIndex:
    name: str
    version: str
    model: ModelRef
    dimension: int
    embeddings: list[list[float]]
    doc_ids: list[str]
    def __new__(
        cls,
        name: str,
        version: str,
        model: ModelRef,
        dimension: int,
        embeddings: _Vectors,
        doc_ids: Sequence[str],
    ) -> SerializedIndex: ...

@disjoint_base
class RefreshResult:
    @property
    def index_name(self) -> str: ...
    @property
    def previous_updated_at(self) -> str: ...
    @property
    def new_updated_at(self) -> str: ...
    @property
    def was_updated(self) -> bool: ...
    def __new__(
        cls, index_name: str, previous_updated_at: str, new_updated_at: str, was_updated: bool
    ) -> RefreshResult: ...

def serializeToBinary(index: SerializedIndex) -> bytes: ...
def deserializeFromBinary(blob: Buffer) -> SerializedIndex: ...
@disjoint_base
class JobStatus:
    PENDING_UPLOAD: ClassVar[str]
    UPLOADING: ClassVar[str]
    BUILDING: ClassVar[str]
    COMPLETED: ClassVar[str]
    FAILED: ClassVar[str]
    @property
    def value(self) -> str: ...

@disjoint_base
class JobPhase:
    DOWNLOADING: ClassVar[str]
    DESERIALIZING: ClassVar[str]
    GENERATING_EMBEDDINGS: ClassVar[str]
    BUILDING_INDEX: ClassVar[str]
    UPLOADING: ClassVar[str]
    CLEANUP: ClassVar[str]
    @property
    def value(self) -> str: ...

@disjoint_base
class JobProgress:
    @property
    def job_id(self) -> str: ...
    @property
    def status(self) -> JobStatus: ...
    @property
    def progress(self) -> float: ...
    @property
    def current_phase(self) -> JobPhase | None: ...

@disjoint_base
class MutationResult:
    @property
    def job_id(self) -> str: ...
    @property
    def index_name(self) -> str: ...
    @property
    def doc_count(self) -> int: ...

@disjoint_base
class MutationOptions:
    upsert: bool | None
    def __new__(cls, upsert: bool | None = None) -> MutationOptions: ...

@disjoint_base
class JobStatusResponse:
    @property
    def job_id(self) -> str: ...
    @property
    def status(self) -> JobStatus: ...
    @property
    def progress(self) -> float: ...
    @property
    def current_phase(self) -> JobPhase | None: ...
    @property
    def error(self) -> str | None: ...
    @property
    def created_at(self) -> str: ...
    @property
    def updated_at(self) -> str: ...
    @property
    def completed_at(self) -> str | None: ...

@disjoint_base
class CredentialsInfo:
    @property
    def project_name(self) -> str: ...
    @property
    def project_id(self) -> str: ...

class ThreadBoundError(BaseException): ...

@disjoint_base
class Index:
    def __new__(cls, name: str, model_id: str, *, check_same_thread: bool = True) -> Index: ...
    def add_documents(
        self,
        docs: Sequence[DocumentInfo],
        embeddings: _Vectors,
        options: AddDocumentsOptions | None = None,
    ) -> tuple[int, int]: ...
    def delete_documents(self, doc_ids: Sequence[str]) -> int: ...
    def get_documents(self, options: GetDocumentsOptions | None = None) -> list[DocumentInfo]: ...
    def get_info(self) -> IndexInfo: ...
    def query(
        self,
        query: str,
        top_k: int,
        query_embedding: _Vector | None,
        alpha: float | None = None,
        filter: _MetadataFilter | None = None,
    ) -> SearchResult: ...
    def query_batch(
        self,
        queries: Sequence[str],
        top_k: int,
        query_embeddings: _Vectors,
        alpha: float | None = None,
        filter: _MetadataFilter | None = None,
    ) -> list[SearchResult]: ...
    def clear(self) -> None: ...
    def serialize(self) -> SerializedIndex: ...
    def deserialize(
        self, data: SerializedIndex | Buffer, documents: Sequence[DocumentInfo]
    ) -> None: ...
    def save(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None: ...
    @classmethod
    def load(
        cls,
        path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
        *,
        check_same_thread: bool = True,
    ) -> Self: ...
    @property
    def doc_count(self) -> int: ...

@disjoint_base
class IndexManager:
    def __new__(
        cls,
        project_id: str,
        project_key: str,
        base_url: str | None = None,
        client_id: str | None = None,
    ) -> IndexManager: ...
    def load_index(
        self, index_name: str, auto_refresh: bool = False, polling_interval_in_seconds: int = 600
    ) -> IndexInfo: ...
    def unload_index(self, index_name: str) -> None: ...
    def has_index(self, index_name: str) -> bool: ...
    def query(
        self,
        index_name: str,
        query: str,
        query_embedding: _Vector | None,
        top_k: int = 5,
        alpha: float = 0.8,
        filter: _MetadataFilter | None = None,
    ) -> SearchResult: ...
    def query_batch(
        self,
        index_name: str,
        queries: Sequence[str],
        query_embeddings: _Vectors,
        top_k: int = 5,
        alpha: float = 0.8,
        filter: _MetadataFilter | None = None,
    ) -> list[SearchResult]: ...
    def refresh_index(self, index_name: str) -> RefreshResult: ...
    def get_index_info(self, index_name: str) -> IndexInfo: ...

@disjoint_base
class ManageClient:
    def __new__(
        cls,
        project_id: str,
        project_key: str,
        base_url: str | None = None,
        client_id: str | None = None,
    ) -> ManageClient: ...
    def create_index(
        self,
        name: str,
        docs: Sequence[DocumentInfo],
        model_id: str,
        *,
        on_progress: Callable[[JobProgress], object] | None = None,
    ) -> MutationResult: ...
    def add_docs(
        self,
        name: str,
        docs: Sequence[DocumentInfo],
        options: MutationOptions | None = None,
        *,
        on_progress: Callable[[JobProgress], object] | None = None,
    ) -> MutationResult: ...
    def delete_docs(
        self,
        name: str,
        doc_ids: Sequence[str],
        *,
        on_progress: Callable[[JobProgress], object] | None = None,
    ) -> MutationResult: ...
    def get_job_status(self, job_id: str) -> JobStatusResponse: ...
    def get_index(self, name: str) -> IndexInfo: ...
    def list_indexes(self) -> list[IndexInfo]: ...
    def delete_index(self, name: str) -> bool: ...
    def get_docs(
        self, name: str, options: GetDocumentsOptions | None = None
    ) -> list[DocumentInfo]: ...
    def validate_credentials(self) -> CredentialsInfo: ...

@disjoint_base
class SessionIndex:
    def __new__(
        cls,
        name: str,
        model_id: str,
        project_id: str,
        project_key: str,
        client_id: str | None = None,
    ) -> SessionIndex: ...
    def add_docs(
        self,
        docs: Sequence[DocumentInfo],
        embeddings: _Vectors,
        options: AddDocumentsOptions | None = None,
    ) -> tuple[int, int]: ...
    def delete_docs(self, doc_ids: Sequence[str]) -> int: ...
    def get_docs(self, options: GetDocumentsOptions | None = None) -> list[DocumentInfo]: ...
    def query(
        self,
        query: str,
        top_k: int,
        query_embedding: _Vector | None,
        alpha: float | None = None,
        filter: _MetadataFilter | None = None,
    ) -> SearchResult: ...
    def query_batch(
        self,
        queries: Sequence[str],
        top_k: int,
        query_embeddings: _Vectors,
        alpha: float | None = None,
        filter: _MetadataFilter | None = None,
    ) -> list[SearchResult]: ...
    def load_index(self, index_name: str) -> int: ...
    def push_index(self) -> PushIndexResult: ...
    @property
    def name(self) -> str: ...
    @property
    def doc_count(self) -> int: ...

@disjoint_base
class PushIndexResult:
    @property
    def job_id(self) -> str: ...
    @property
    def index_name(self) -> str: ...
    @property
    def doc_count(self) -> int: ...
    @property
    def status(self) -> str: ...
