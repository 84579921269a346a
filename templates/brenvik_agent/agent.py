"""{{name}}: a small agent for an OpenAI-compatible chat-completions server."""

import os
import sys

import httpx

ENDPOINT = os.environ.get("BRENVIK_ENDPOINT", "https://pool.brenvik.example/v1")
API_KEY = os.environ.get("BRENVIK_API_KEY", "")
MODEL = os.environ.get("BRENVIK_MODEL", "bvk-small")


def build_request(prompt: str) -> dict:
    headers = {}
    if API_KEY:
        headers["Authorization"] = f"Bearer {API_KEY}"
    return {
        "url": ENDPOINT.rstrip("/") + "/chat/completions",
        "json": {"model": MODEL, "messages": [{"role": "user", "content": prompt}]},
        "headers": headers,
        "timeout": 60,
    }


def ask(prompt: str, client: httpx.Client = None) -> str:
    request = build_request(prompt)
    if client is None:
        response = httpx.post(**request)
    else:
        response = client.post(**request)
    response.raise_for_status()
    return response.json()["choices"][0]["message"]["content"]


if __name__ == "__main__":
    print(ask(" ".join(sys.argv[1:]) or "Hello from Brenvik!"))
