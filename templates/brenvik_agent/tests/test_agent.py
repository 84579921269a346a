import json

import httpx

import agent


def test_ask_posts_chat_completion():
    seen = {}

    def handler(request: httpx.Request) -> httpx.Response:
        seen["url"] = str(request.url)
        seen["body"] = json.loads(request.content)
        return httpx.Response(200, json={"choices": [{"message": {"content": "hi there"}}]})

    client = httpx.Client(transport=httpx.MockTransport(handler))
    assert agent.ask("hello", client=client) == "hi there"
    assert seen["url"].endswith("/chat/completions")
    assert seen["body"]["messages"] == [{"role": "user", "content": "hello"}]


def test_no_authorization_without_key(monkeypatch):
    monkeypatch.setattr(agent, "API_KEY", "")
    assert "Authorization" not in agent.build_request("x")["headers"]
    monkeypatch.setattr(agent, "API_KEY", "secret")
    assert agent.build_request("x")["headers"]["Authorization"] == "Bearer secret"
