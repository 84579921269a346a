import sys

from PySide6.QtWidgets import QApplication, QLabel, QPushButton, QVBoxLayout, QWidget


class MainWindow(QWidget):
    def __init__(self) -> None:
        super().__init__()
        self.setWindowTitle("{{name}}")
        self.clicks = 0
        self.label = QLabel("{{name}}")
        self.button = QPushButton("Click me")
        self.button.clicked.connect(self.on_click)
        layout = QVBoxLayout(self)
        layout.addWidget(self.label)
        layout.addWidget(self.button)
        self.resize(360, 120)

    def on_click(self) -> None:
        self.clicks += 1
        self.label.setText(f"Clicked {self.clicks} time(s)")


def main() -> int:
    app = QApplication(sys.argv)
    window = MainWindow()
    window.show()
    return app.exec()


if __name__ == "__main__":
    sys.exit(main())
