# Wine helpers for scripts and tests (source this file). A private prefix per use; never touches
# other prefixes.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# wine_prefix_new <prefix dir>: a fresh prefix, its first boot done and no server left running.
# Settings that wine reads at its next boot (drive types, for instance) go in before wine_serve.
wine_prefix_new() {
  export WINEPREFIX="$1"
  # A server left behind by an interrupted run would serve the new prefix's clients.
  if [ -d "$WINEPREFIX" ]; then wineserver -k >/dev/null 2>&1 || true; fi
  rm -rf "$WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot -i </dev/null >/dev/null 2>&1
}

# wine_serve [boot log]: a persistent wineserver for $WINEPREFIX and services.exe & co. running.
# The first wine call's output never goes to a pipe: the boot processes would hold it open for
# good, so it goes to the boot log (by default beside the prefix). A service's standard error and
# debug output, if it has any, land there too.
wine_serve() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >"${1:-$WINEPREFIX.boot.log}" 2>&1
  # A console start of a service executable then fails at once instead of after 10 s.
  wine reg add 'HKLM\System\CurrentControlSet\Control\ServiceCurrent' /ve /t REG_DWORD \
    /d 4000000000 /f </dev/null >/dev/null 2>&1
}

# wine_boot <prefix dir> [boot log]: a fresh prefix with a persistent wineserver and services.exe
# running.
wine_boot() {
  wine_prefix_new "$1"
  wine_serve "${2:-}"
}

# wine_end <prefix dir>: ends that prefix's wineserver and everything running in it.
wine_end() {
  WINEPREFIX="$1" wineserver -k >/dev/null 2>&1 || true
}

# wine_event_source <service exe as Windows path>: registers the service's event source, whose
# texts come from the executable's message table.
wine_event_source() {
  local key='HKLM\System\CurrentControlSet\Services\EventLog\Application\TallowenHelperService'
  wine reg add "$key" /v EventMessageFile /t REG_EXPAND_SZ /d "$1" /f </dev/null >/dev/null 2>&1
  wine reg add "$key" /v TypesSupported /t REG_DWORD /d 7 /f </dev/null >/dev/null 2>&1
}

# wine_install_service <service exe> [more files...]: copies the files to C:\svc and registers the
# service there with the service manager as TallowenHelperService (own process, demand start) and
# its event source.
wine_install_service() {
  mkdir -p "$WINEPREFIX/drive_c/svc"
  cp "$@" "$WINEPREFIX/drive_c/svc/"
  local exe
  exe="C:\\svc\\$(basename "$1")"
  wine sc create TallowenHelperService binPath= "$exe" type= own start= demand </dev/null >/dev/null
  wine_event_source "$exe"
}
