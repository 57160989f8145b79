#!/usr/bin/env bash
# Checks the package's type hints, builds the quelvo wheel offline, installs it
# into a fresh virtual environment and runs the binding's tests there against
# the given library and plcsim.
#   bindings/python/check.sh LIBQUELVO_SO PLCSIM WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
library=$(realpath "$1")
plcsim=$(realpath "$2")
work=$(realpath -m "$3")
# Debian's interpreter: python3-build and python3-venv belong to it, not to a python3 earlier on PATH.
python=/usr/bin/python3

rm -rf "$work"
mkdir -p "$work/run"
# The type hints are part of the interface: check them as strictly as mypy can.
"$python" -m mypy --strict --python-version 3.7 --cache-dir "$work/mypy-cache" "$here/src/quelvo" "$here/tests"
# Build from a copy: setuptools writes build/ and *.egg-info beside the sources.
cp -r "$here" "$work/source"
rm -rf "$work/source/tests"
"$python" -m build --no-isolation --wheel --outdir "$work/dist" "$work/source" >"$work/build.log" 2>&1 \
  || { tail -30 "$work/build.log"; exit 1; }
wheel=$(ls "$work"/dist/quelvo-*-py3-none-any.whl)
echo "-- built $(basename "$wheel")"

"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --disable-pip-version-check "$wheel"

# The tests run from a scratch directory: the library writes its log under the current one.
cd "$work/run"
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$here/tests" QUELVO_LIBRARY="$library" PLCSIM="$plcsim" QUELVO_EXPECT_INSTALLED=1 \
  "$work/venv/bin/python" -W error::ResourceWarning -m unittest -v test_quelvo
