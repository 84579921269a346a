from pathlib import Path

from fastapi import FastAPI
from fastapi.responses import HTMLResponse

app = FastAPI(title="Miner Dashboard")


@app.get("/health")
def health() -> dict:
    return {"status": "ok"}


@app.get("/")
def root() -> dict:
    return {"app": "Miner Dashboard"}


# Sample figures until the pool's statistics API is wired in; the shape is
# what the dashboard page expects.
SAMPLE_STATS = {
    "workers": [
        {"name": "rig-01", "hashrate": 41.5, "accepted": 1280, "rejected": 3},
        {"name": "rig-02", "hashrate": 38.2, "accepted": 1174, "rejected": 7},
    ],
}


def summarize(stats: dict) -> dict:
    workers = stats["workers"]
    accepted = sum(w["accepted"] for w in workers)
    rejected = sum(w["rejected"] for w in workers)
    total = accepted + rejected
    return {
        "workers": len(workers),
        "hashrate": round(sum(w["hashrate"] for w in workers), 2),
        "accepted": accepted,
        "rejected": rejected,
        "reject_rate": round(rejected / total, 4) if total else 0.0,
    }


@app.get("/api/stats")
def stats() -> dict:
    return {"summary": summarize(SAMPLE_STATS), "workers": SAMPLE_STATS["workers"]}


@app.get("/dashboard", response_class=HTMLResponse)
def dashboard() -> str:
    return (Path(__file__).parent / "static" / "index.html").read_text(encoding="utf-8")


if __name__ == "__main__":
    import uvicorn

    uvicorn.run(app, host="127.0.0.1", port=8000)
