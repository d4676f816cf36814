"""The player's daily log files: folder, naming, retention, the day's cap and failed writes."""
import datetime
import os
import resource

import pytest

from orvs_app.core import runtime_file_log as file_log
from orvs_app.core.log_category import LogCategory


class Clock:
    def __init__(self, day, hour=12):
        self.now = datetime.datetime.combine(day, datetime.time(hour, 0, 0))

    def __call__(self):
        return self.now

    def next_day(self):
        self.now += datetime.timedelta(days=1)


DAY = datetime.date(2026, 12, 15)


@pytest.mark.parametrize("value, expected", [
    (None, "{script}/logs"),
    ("  ", "{script}/logs"),
    ("/var/log/orvs", "/var/log/orvs"),
    ("sub/logs", "{script}/sub/logs"),
    ("~/orvs-logs", "{home}/orvs-logs"),
])
def test_log_folder(monkeypatch, tmp_path, value, expected):
    if value is None:
        monkeypatch.delenv(file_log.ENV_RUNTIME_LOG_DIR, raising=False)
    else:
        monkeypatch.setenv(file_log.ENV_RUNTIME_LOG_DIR, value)
    got = file_log.resolve_log_dir(str(tmp_path))
    assert got == expected.format(script=tmp_path, home=os.path.expanduser("~"))


@pytest.mark.parametrize("value, days", [
    (None, 30), ("abc", 30), ("", 30), ("7", 7), (" 12 ", 12), ("1.5", 30), ("0", 1), ("-3", 1),
])
def test_retention_days(monkeypatch, value, days):
    if value is None:
        monkeypatch.delenv(file_log.ENV_RUNTIME_LOG_RETENTION_DAYS, raising=False)
    else:
        monkeypatch.setenv(file_log.ENV_RUNTIME_LOG_RETENTION_DAYS, value)
    assert file_log.log_retention_days() == days


def test_lines_carry_time_and_category_one_line_per_message(tmp_path):
    log = file_log._DailyFileLog(str(tmp_path), 30, clock=Clock(DAY, 9))
    log.write("начало", LogCategory.STATUS)
    log.write("two\nlines\r\nhere", "block_code")
    log.write(12, None)
    log.close()
    assert os.listdir(tmp_path) == ["orvs_2026-12-15.log"]
    text = (tmp_path / "orvs_2026-12-15.log").read_text(encoding="utf-8")
    assert text == ("2026-12-15 09:00:00 [status] начало\n"
                    "2026-12-15 09:00:00 [block_code] two\\nlines\\nhere\n"
                    "2026-12-15 09:00:00 [system] 12\n")


def test_old_files_of_its_own_name_go_at_start_and_at_each_new_day(tmp_path):
    names = {
        "orvs_2026-11-15.log": True,   # 30 days before: past the retention
        "orvs_2026-11-16.log": False,  # the oldest day kept
        "orvs_2026-12-14.log": False,
        "orvs_2026-13-40.log": False,  # not a date
        "orvs-2026-01-01.log": False,  # another name
        "notes.log": False,
    }
    for name in names:
        (tmp_path / name).write_text("x", encoding="utf-8")
    clock = Clock(DAY)
    log = file_log._DailyFileLog(str(tmp_path), 30, clock=clock)
    left = set(os.listdir(tmp_path))
    assert left == {n for n, gone in names.items() if not gone} | {"orvs_2026-12-15.log"}
    clock.next_day()
    log.write("next day")
    assert "orvs_2026-11-16.log" not in os.listdir(tmp_path)
    assert (tmp_path / "orvs_2026-12-16.log").read_text(encoding="utf-8").endswith("next day\n")
    log.close()


def test_a_failed_write_says_so_once_until_writing_works_again(tmp_path, capsys):
    clock = Clock(DAY)
    log = file_log._DailyFileLog(str(tmp_path), 30, clock=clock)
    clock.next_day()
    blocked = tmp_path / "orvs_2026-12-16.log"
    blocked.mkdir()  # today's file cannot be opened
    log.write("lost 1")
    log.write("lost 2")
    assert capsys.readouterr().err.count("[ORVS-filelog] write failed") == 1
    blocked.rmdir()
    log.write("kept")
    blocked_again = tmp_path / "orvs_2026-12-17.log"
    blocked_again.mkdir()
    clock.next_day()
    log.write("lost 3")
    assert capsys.readouterr().err.count("[ORVS-filelog] write failed") == 1
    assert (tmp_path / "orvs_2026-12-16.log").read_text(encoding="utf-8").endswith("] kept\n")


def test_a_line_cut_by_a_full_disk_leaves_the_next_on_a_line_of_its_own(tmp_path):
    log = file_log._DailyFileLog(str(tmp_path), 30, clock=Clock(DAY))
    log.write("first")
    path = tmp_path / "orvs_2026-12-15.log"
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    # the file may grow by 30 bytes more: the next line is cut there, as on a full disk
    resource.setrlimit(resource.RLIMIT_FSIZE, (path.stat().st_size + 30, hard))
    try:
        log.write("x" * 200)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    log.write("after")
    lines = path.read_text(encoding="utf-8").split("\n")
    assert lines[0].endswith("] first") and len(lines[1]) == 30
    assert lines[2].endswith("] after") and lines[3:] == [""]


def test_a_day_stops_at_its_cap_with_one_line_and_the_next_day_starts_afresh(tmp_path):
    clock = Clock(DAY)
    log = file_log._DailyFileLog(str(tmp_path), 30, clock=clock, limit_bytes=200)
    for i in range(20):
        log.write("message %02d" % i)
    text = (tmp_path / "orvs_2026-12-15.log").read_text(encoding="utf-8")
    assert len(text.encode()) <= 200 + 120
    assert text.count("further lines of this day are dropped") == 1
    assert "message 19" not in text
    clock.next_day()
    log.write("fresh")
    assert (tmp_path / "orvs_2026-12-16.log").read_text(encoding="utf-8").endswith("] fresh\n")
    log.close()


def test_setup_and_wrap(monkeypatch, tmp_path):
    monkeypatch.setenv(file_log.ENV_RUNTIME_LOG_DIR, str(tmp_path / "logs"))
    assert file_log.setup_runtime_file_logging(str(tmp_path)) is not None
    passed = []
    log = file_log.wrap_runtime_logger(lambda message, category=None: passed.append(
        (message, category)))
    log("hello", LogCategory.CONNECTION)
    assert passed == [("hello", LogCategory.CONNECTION)]
    (name,) = os.listdir(tmp_path / "logs")
    assert (tmp_path / "logs" / name).read_text(encoding="utf-8").endswith(
        " [connection] hello\n")
    # a folder that cannot be made fails the start, so that the player says so
    (tmp_path / "plain-file").write_text("x")
    monkeypatch.setenv(file_log.ENV_RUNTIME_LOG_DIR, str(tmp_path / "plain-file" / "logs"))
    with pytest.raises(OSError):
        file_log.setup_runtime_file_logging(str(tmp_path))


class Ticks:
    """A monotonic clock the test moves by hand."""

    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


# What happens to the day's file while the log holds it, and what the path holds afterwards: the
# lines since the last comparison come again only when the held file was deleted.
@pytest.mark.parametrize("change, expected_new, expected_moved", [
    ("delete", ["b1", "b2", "after"], None),
    ("delete folder", ["b1", "b2", "after"], None),
    ("move", ["after"], ["a1", "b1", "b2"]),
    ("truncate", ["b2", "after"], None),
])
def test_the_log_follows_its_path_once_a_second(tmp_path, change, expected_new, expected_moved):
    folder = tmp_path / "logs"
    ticks = Ticks()
    log = file_log._DailyFileLog(str(folder), 30, clock=Clock(DAY), monotonic=ticks)
    path = folder / "orvs_2026-12-15.log"
    log.write("a1")
    ticks.now += 1.0
    log.write("b1")  # the path names the held file: nothing is kept from before
    if change == "delete":
        path.unlink()
    elif change == "delete folder":
        path.unlink()
        folder.rmdir()
    elif change == "move":
        path.rename(folder / "kept.log")
    else:
        path.write_text("")
    log.write("b2")  # within the second: not looked at yet
    ticks.now += 1.0
    log.write("after")
    log.close()
    lines = [line.split("] ", 1)[1] for line in path.read_text(encoding="utf-8").splitlines()]
    assert lines == expected_new
    if expected_moved is not None:
        moved = (folder / "kept.log").read_text(encoding="utf-8").splitlines()
        assert [line.split("] ", 1)[1] for line in moved] == expected_moved


def test_a_capped_day_file_that_is_deleted_takes_lines_again(tmp_path):
    ticks = Ticks()
    log = file_log._DailyFileLog(str(tmp_path), 30, clock=Clock(DAY), limit_bytes=200,
                                 monotonic=ticks)
    for i in range(20):
        ticks.now += 1.0
        log.write("message %02d" % i)
    path = tmp_path / "orvs_2026-12-15.log"
    assert "further lines of this day are dropped" in path.read_text(encoding="utf-8")
    path.unlink()
    ticks.now += 1.0
    log.write("room again")
    log.close()
    text = path.read_text(encoding="utf-8")
    assert text.endswith("] room again\n") and "message 19" not in text
