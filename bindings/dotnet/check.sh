#!/usr/bin/env bash
# Builds the Quelvo.Net assembly and its test host with Mono's compiler and runs
# the tests under Mono against the given library and plcsim; the cases are
# written to WORK_DIR/junit.xml as well.
#   bindings/dotnet/check.sh LIBQUELVO_SO PLCSIM WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
library=$(realpath "$1")
plcsim=$(realpath "$2")
work=$(realpath -m "$3")

rm -rf "$work"
mkdir -p "$work/run"
mcs -nologo -target:library -warnaserror+ -out:"$work/Quelvo.Net.dll" "$here"/Quelvo.Net/*.cs
mcs -nologo -target:exe -warnaserror+ -r:"$work/Quelvo.Net.dll" -out:"$work/Quelvo.Net.Tests.exe" "$here"/tests/*.cs
echo "-- built Quelvo.Net.dll and Quelvo.Net.Tests.exe"

# The tests run from a scratch directory: the library writes its log under the
# current one. Each case also goes to WORK_DIR/junit.xml.
cd "$work/run"
QUELVO_LIBRARY="$library" QUELVO_TEST_JUNIT="$work/junit.xml" mono "$work/Quelvo.Net.Tests.exe" "$root/exports/quelvo.def" "$plcsim"
