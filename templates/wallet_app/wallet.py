"""Read-only wallet model: loads an exported account file, never signs or sends."""

import json
from dataclasses import dataclass
from decimal import Decimal
from pathlib import Path
from typing import List

UNIT = Decimal("0.000001")


@dataclass(frozen=True)
class Transaction:
    txid: str
    amount: Decimal  # positive: received, negative: sent
    memo: str = ""


@dataclass(frozen=True)
class Wallet:
    address: str
    transactions: List[Transaction]

    @property
    def balance(self) -> Decimal:
        return sum((t.amount for t in self.transactions), Decimal(0))


def format_amount(amount: Decimal) -> str:
    return f"{amount.quantize(UNIT):,} BVK"


def load_wallet(path: Path) -> Wallet:
    data = json.loads(Path(path).read_text(encoding="utf-8"))
    transactions = [
        Transaction(t["txid"], Decimal(str(t["amount"])), t.get("memo", "")) for t in data.get("transactions", [])
    ]
    return Wallet(data["address"], transactions)
