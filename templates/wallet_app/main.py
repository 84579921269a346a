"""{{name}}: a read-only wallet viewer (Tkinter, from the standard library)."""

import sys
import tkinter as tk
from pathlib import Path
from tkinter import ttk

from wallet import format_amount, load_wallet

DEFAULT_FILE = Path(__file__).parent / "sample_wallet.json"


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    wallet = load_wallet(Path(argv[0]) if argv else DEFAULT_FILE)

    root = tk.Tk()
    root.title("{{name}}")
    ttk.Label(root, text=wallet.address).pack(padx=12, pady=(12, 0))
    ttk.Label(root, text=format_amount(wallet.balance), font=("TkDefaultFont", 16, "bold")).pack(padx=12, pady=8)
    table = ttk.Treeview(root, columns=("amount", "memo"), show="headings", height=8)
    table.heading("amount", text="Amount")
    table.heading("memo", text="Memo")
    for tx in wallet.transactions:
        table.insert("", "end", values=(format_amount(tx.amount), tx.memo))
    table.pack(fill="both", expand=True, padx=12, pady=(0, 12))
    root.mainloop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
