# Shared by the check benchmarks (bench/run-check, bench/run-schema); sourced, not run.
# Needs `root` (the project folder) set by the caller.

build=$root/build-bench
runs=${RUNS:-3}

# Builds the Release corvane in build-bench.
build_bench_corvane() {
  cmake -S "$root" -B "$build" -G Ninja -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target corvane >/dev/null
}

seconds() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.3f", e - s }'; }
lesser() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

# time_check_against_openssl DIR MANIFEST DATA_DIR PER_CALL: warms the caches, then times
#   find DIR -type f -print0 | xargs -0 -P2 -nPER_CALL openssl dgst -sha256
# and `corvane check MANIFEST DIR` (data folder DATA_DIR, made afresh) `runs` times each; sets
# dataset_bytes, dataset_files, openssl_best and check_best (seconds).
time_check_against_openssl() {
  local dir=$1 manifest=$2 data=$3 per_call=$4
  rm -rf "$data"
  mkdir -p "$data"
  dataset_bytes=$(find "$dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  dataset_files=$(find "$dir" -type f | wc -l)
  find "$dir" -type f -print0 | xargs -0 -P2 -n64 cat >/dev/null  # warm the page and directory caches
  openssl_best= check_best=
  local i start
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    find "$dir" -type f -print0 | xargs -0 -P2 -n"$per_call" openssl dgst -sha256 >/dev/null
    openssl_best=$(lesser "$(seconds "$start" "$EPOCHREALTIME")" "$openssl_best")
    start=$EPOCHREALTIME
    APP_DATA_DIR=$data "$build/corvane" check "$manifest" "$dir" >/dev/null 2>&1 || [[ $? -eq 1 ]]
    check_best=$(lesser "$(seconds "$start" "$EPOCHREALTIME")" "$check_best")
  done
}

# report_check_run DATA_DIR: the last check's read bytes per dataset byte, peak RSS and progress
# events (from its log and database); sets `task` to its id.
report_check_run() {
  local data=$1 line rchar rss
  line=$(grep 'process_read_bytes=' "$data/logs/app.log" | tail -n 1)
  task=$(sed -E 's/.*task=([0-9a-f-]+).*/\1/' <<<"$line")
  rchar=$(sed -E 's/.*process_read_bytes=([0-9-]+).*/\1/' <<<"$line")
  rss=$(sed -E 's/.*peak_rss_kib=([0-9-]+).*/\1/' <<<"$line")
  echo "openssl_best_seconds $openssl_best"
  echo "check_best_seconds $check_best"
  awk -v c="$check_best" -v o="$openssl_best" 'BEGIN { printf "ratio_check_to_openssl %.3f\n", c / o }'
  awk -v r="$rchar" -v b="$dataset_bytes" 'BEGIN { printf "read_bytes_per_dataset_byte %.4f\n", r / b }'
  echo "peak_rss_mib $((rss / 1024))"
  sqlite3 "$data/checker.db" "select json_extract(event_message, '\$.check_code'), count(*) from checker_task_event
    where task_id = '$task' and event_type = 'module_progress' group by 1" | sed 's/^/module_progress_events /'
}
