"""The ASGI application: its routes, and the protections around them."""

from __future__ import annotations

import contextlib
import os
from collections.abc import AsyncIterator, Sequence

from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.middleware.cors import CORSMiddleware
from starlette.requests import Request
from starlette.responses import JSONResponse
from starlette.routing import Route

from .._bridge import RunSettings
from .answer_routes import AnswerEndpoint
from .answered import AnswerBook
from .auth import BearerTokenMiddleware
from .conversations import Conversations
from .docs_route import TRUNCATED_HEADER, DocumentReader
from .errors import ApiError, api_error_response, error_response
from .feedback import FeedbackEndpoint
from .feedback_log import DEFAULT_RETENTION_DAYS, FeedbackLog
from .host_guard import HostGuard, check_hosts
from .page import Page
from .render_route import render
from .report_route import ReportEndpoint
from .runs import RunSlots


def check_token(token: str | None) -> str | None:
    if token is None:
        return None
    if not isinstance(token, str):
        raise TypeError("token must be a str")
    # What a client can send in an Authorization header as it is.
    if not token or not token.isascii() or not token.isprintable() or any(c.isspace() for c in token):
        raise ValueError("token must be non-empty printable ASCII without spaces")
    return token


def check_origins(cors_origins: Sequence[str]) -> list[str]:
    if isinstance(cors_origins, str) or not all(isinstance(origin, str) for origin in cors_origins):
        raise TypeError("cors_origins must be a sequence of origins (str), such as ['https://docs.example.com']")
    return [origin.rstrip("/") for origin in cors_origins]


async def healthz(request: Request) -> JSONResponse:
    return JSONResponse({"status": "ok"})


async def http_error(request: Request, error: Exception) -> JSONResponse:
    assert isinstance(error, HTTPException)
    return error_response(error.status_code, str(error.detail), dict(error.headers or {}))


async def api_error(request: Request, error: Exception) -> JSONResponse:
    assert isinstance(error, ApiError)
    return api_error_response(error)


async def internal_error(request: Request, error: Exception) -> JSONResponse:
    return error_response(500, "internal server error")


def create_app(docs_path: str | os.PathLike[str], *, token: str | None = None, max_runs: int = 4,
               cors_origins: Sequence[str] = (), api_key: str | None = None, base_url: str | None = None,
               model: str | None = None, allowed_hosts: Sequence[str] = (),
               log_db: str | os.PathLike[str] | None = None,
               log_retention_days: float = DEFAULT_RETENTION_DAYS) -> Starlette:
    """The server as an ASGI application, to serve with uvicorn or to mount in another application.

    `token`: when given, every route but /healthz and the page needs `Authorization: Bearer TOKEN`.
    `max_runs`: questions answered at once; one more gets 429 with Retry-After.
    `cors_origins`: origins whose pages may call the API from a browser (none by default).
    `allowed_hosts`: host names requests may be addressed to besides the loopback names ("*": any).
    `api_key`, `base_url`, `model`: as for `answer()`; None means the ZORV_DOCS_* variable or the
    default. Prices and limits come from the ZORV_DOCS_* variables.
    `log_db`: a SQLite file that keeps every question, its answer and documents, and the feedback
    on it, for `zorv-docs-server report` (none by default: nothing is written to disk); rows older
    than `log_retention_days` are deleted.

    Raises RuntimeError when the docs directory is missing, ValueError or TypeError for bad settings.
    """
    docs_root = os.path.abspath(os.fspath(docs_path))
    documents = DocumentReader(docs_root)  # opens the docs root now: a bad one fails here
    settings = RunSettings(docs_path=docs_root, api_key=api_key, base_url=base_url, model=model)
    slots = RunSlots(max_runs)
    token = check_token(token)
    origins = check_origins(cors_origins)
    hosts = check_hosts(allowed_hosts)
    log = FeedbackLog(os.fspath(log_db), log_retention_days) if log_db is not None else None
    conversations = Conversations()
    book = AnswerBook(conversations, documents.texts.text, log)

    routes = [
        Route("/", Page().respond, methods=["GET"]),
        Route("/healthz", healthz, methods=["GET"]),
        Route("/v1/answer", AnswerEndpoint(settings, slots, book, streamed=False), methods=["POST"]),
        Route("/v1/answer/stream", AnswerEndpoint(settings, slots, book, streamed=True), methods=["POST"]),
        Route("/v1/feedback", FeedbackEndpoint(conversations, log).give, methods=["POST"]),
        Route("/v1/render", render, methods=["POST"]),
        Route("/v1/docs/{path:path}", documents.read, methods=["GET"]),
    ]
    if log is not None and token is not None:
        routes.append(Route("/v1/report", ReportEndpoint(os.fspath(log_db)).serve, methods=["GET"]))
    # Outermost: a request from another site is refused before anything else looks at it.
    middleware = [Middleware(HostGuard, allowed_hosts=hosts, cors_origins=origins)]
    if origins:
        # Outside the token check, so that preflight requests (which carry no token) and error
        # responses get their CORS headers too.
        middleware.append(Middleware(
            CORSMiddleware, allow_origins=origins, allow_methods=["GET", "POST"],
            allow_headers=["Authorization", "Content-Type"], expose_headers=[TRUNCATED_HEADER, "Retry-After"],
            max_age=600))
    if token is not None:
        middleware.append(Middleware(BearerTokenMiddleware, token=token))
    @contextlib.asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        yield
        # A server that stops (after its grace period for open requests) ends the runs still
        # going and waits for their threads, so none outlives the event loop.
        await slots.stop_all()
        if log is not None:
            log.close()

    app = Starlette(
        routes=routes, middleware=middleware, lifespan=lifespan,
        exception_handlers={HTTPException: http_error, ApiError: api_error, Exception: internal_error})
    app.state.run_slots = slots
    return app
