from fastapi.testclient import TestClient

from main import app

client = TestClient(app)


def test_health():
    response = client.get("/health")
    assert response.status_code == 200
    assert response.json() == {"status": "ok"}


def test_root_names_the_app():
    assert client.get("/").json() == {"app": "Miner Dashboard"}


def test_stats_summary():
    summary = client.get("/api/stats").json()["summary"]
    assert summary["workers"] == 2
    assert summary["accepted"] == 1280 + 1174
    assert 0 < summary["reject_rate"] < 0.01


def test_dashboard_page():
    response = client.get("/dashboard")
    assert response.status_code == 200
    assert "/api/stats" in response.text
