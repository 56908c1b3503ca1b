"""SIGKILL at random moments of trainings, optimisations and deployments leaves every file whole
(bench/crash/run.sh does the same a hundred times)."""
import crash_driver


def test_random_kills_leave_every_file_whole_and_every_key_served(tmp_path):
    result = crash_driver.run(10, seed=16, workdir=tmp_path)
    assert result["problems"] == []
    # Temporary copies of interrupted writes are removed when the server starts again.
    assert result["temporaries_left"] == []
