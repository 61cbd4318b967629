# Wine helpers for scripts (source this file). A private prefix per use; never touches other prefixes.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# wine_boot <prefix dir>: a fresh prefix with a persistent wineserver and services.exe running.
# The first wine call's output never goes to a pipe: the boot processes would hold it open.
wine_boot() {
  export WINEPREFIX="$1"
  if [ -d "$WINEPREFIX" ]; then WINEPREFIX="$1" wineserver -k 2>/dev/null || true; fi
  rm -rf "$WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot -i >/dev/null 2>&1
  wineserver -k >/dev/null 2>&1 || true
  wineserver -p
  wine cmd /c exit </dev/null >"$WINEPREFIX.boot.log" 2>&1
  # A console start of a service executable then fails at once instead of after 10 s.
  wine reg add 'HKLM\System\CurrentControlSet\Control\ServiceCurrent' /ve /t REG_DWORD \
    /d 4000000000 /f </dev/null >/dev/null 2>&1
}

# wine_end <prefix dir>: ends that prefix's wineserver and everything running in it.
wine_end() {
  WINEPREFIX="$1" wineserver -k >/dev/null 2>&1 || true
}
