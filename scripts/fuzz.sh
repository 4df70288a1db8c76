#!/usr/bin/env bash
# Runs every libFuzzer harness of a fuzz build (`make fuzz`) for
# FUZZ_SECONDS each (default 60), or only those named in FUZZ_ONLY
# ("mux msg ..."). Each starts from its seed corpus in fuzz/corpus/<name>
# and keeps what it learns in <build>/corpus/<name>; a crashing input is
# written to <build>/crashes/<name>/ and ends that harness's run. Prints one
# line per harness: executions, coverage (cov, ft) and the outcome.
set -uo pipefail

build=${1:?usage: fuzz.sh BUILD_DIR}
src=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
only=${FUZZ_ONLY:-}

harnesses=()
for f in "$build"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=${f##*/fuzz_}
  if [ -n "$only" ] && [[ " $only " != *" $name "* ]]; then continue; fi
  harnesses+=("$name")
done
if [ ${#harnesses[@]} -eq 0 ]; then
  echo "fuzz: no harness built in $build/fuzz" >&2
  exit 1
fi

failed=0
summary=()
for name in "${harnesses[@]}"; do
  corpus="$build/corpus/$name"
  crashes="$build/crashes/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  # -rss_limit_mb and -malloc_limit_mb hold a parser to bounded memory: an
  # input that makes it allocate past them counts as a fault.
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -timeout=10 -max_len=65536 -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$corpus" "$src/fuzz/corpus/$name" >"$log" 2>&1
  rc=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -oE '(DONE|#[0-9]+).*cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+')
  if [ $rc -eq 0 ]; then
    outcome=ok
  else
    outcome="FAULT (exit $rc): $(ls "$crashes" | head -3 | tr '\n' ' ')see $log"
    failed=1
  fi
  line=$(printf '%-14s execs %-10s %-22s %s' "$name" "${execs:-?}" "${cov:-cov: ?}" "$outcome")
  echo "$line"
  summary+=("$line")
done

echo
echo "fuzz: ${#harnesses[@]} harnesses, ${seconds}s each"
printf '%s\n' "${summary[@]}"
exit $failed
