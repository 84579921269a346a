import os

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from PySide6.QtWidgets import QApplication  # noqa: E402

from main import MainWindow  # noqa: E402

app = QApplication.instance() or QApplication([])


def test_window_title():
    assert MainWindow().windowTitle() == "{{name}}"


def test_click_updates_label():
    window = MainWindow()
    window.button.click()
    window.button.click()
    assert window.label.text() == "Clicked 2 time(s)"
