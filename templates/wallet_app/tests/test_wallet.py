from decimal import Decimal
from pathlib import Path

from wallet import format_amount, load_wallet

SAMPLE = Path(__file__).resolve().parent.parent / "sample_wallet.json"


def test_balance_sums_transactions():
    wallet = load_wallet(SAMPLE)
    assert wallet.balance == Decimal("11.00")
    assert len(wallet.transactions) == 3


def test_format_amount():
    assert format_amount(Decimal("1234.5")) == "1,234.500000 BVK"
    assert format_amount(Decimal("-2.25")) == "-2.250000 BVK"
