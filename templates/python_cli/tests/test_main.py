from main import greet, main


def test_greet():
    assert greet("Ada") == "Hello, Ada!"


def test_main_prints_greeting(capsys):
    assert main(["--name", "Ada"]) == 0
    assert capsys.readouterr().out == "Hello, Ada!\n"


def test_default_name(capsys):
    assert main([]) == 0
    assert "Hello, world!" in capsys.readouterr().out
