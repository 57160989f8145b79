#!/usr/bin/env bash
# Checks the package's type hints, installs the given wheel (the Linux one of
# dist/, with libquelvo.so inside) into a fresh virtual environment and runs the
# binding's tests there against plcsim, with no QUELVO_LIBRARY set: the package
# must find its own library. Its cases are written to WORK_DIR/junit.xml.
#   bindings/python/check.sh WHEEL PLCSIM WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wheel=$(realpath "$1")
plcsim=$(realpath "$2")
work=$(realpath -m "$3")
# Debian's interpreter: python3-venv and python3-mypy belong to it, not to a python3 earlier on PATH.
python=/usr/bin/python3

rm -rf "$work"
mkdir -p "$work/run"
# The type hints are part of the interface: check them as strictly as mypy can.
"$python" -m mypy --strict --python-version 3.7 --cache-dir "$work/mypy-cache" "$here/src/quelvo" "$here/tests" \
  "$here/platform_wheel.py"

"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --disable-pip-version-check "$wheel"
echo "-- installed $(basename "$wheel") into a fresh virtual environment"

# The tests run from a scratch directory: the library writes its log under the
# current one. Each case also goes to WORK_DIR/junit.xml.
cd "$work/run"
env -u QUELVO_LIBRARY -u LD_LIBRARY_PATH PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$here/tests:$here" PLCSIM="$plcsim" \
  QUELVO_EXPECT_INSTALLED=1 "$work/venv/bin/python" -W error::ResourceWarning -m junit_run "$work/junit.xml" \
  test_quelvo test_platform_wheel
