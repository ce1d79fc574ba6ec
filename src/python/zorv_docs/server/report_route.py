"""GET /v1/report: the log's report (see report), for a server that keeps a log behind a token."""

from __future__ import annotations

import anyio.to_thread
from starlette.requests import Request
from starlette.responses import JSONResponse

from .report import read_report


class ReportEndpoint:
    def __init__(self, log_path: str):
        self.log_path = log_path

    async def serve(self, request: Request) -> JSONResponse:
        return JSONResponse(await anyio.to_thread.run_sync(read_report, self.log_path))
