# Sourced by the scripts that fetch Debian packages: debian_mirror prints the
# Debian archive to fetch from. DORLA_DEBIAN_MIRROR when set, else the machine's
# own apt sources: the first enabled Debian entry (an archive whose path ends in
# /debian, or one signed by Debian's archive key; security archives skipped) of
# /etc/apt/sources.list.d/*.sources (deb822) or of the one-line lists
# /etc/apt/sources.list and sources.list.d/*.list. Nothing found stops the
# script with a message saying how to give one. DORLA_APT_SOURCES_DIR stands in
# for /etc/apt (to try other sources).

# deb822 files: one stanza per entry, blank lines between.
debian_mirror_from_deb822() {
    awk '
        function flush() {
            if (types ~ /(^|[[:space:]])deb([[:space:]]|$)/ && enabled != "no" && uri != "" &&
                suites !~ /-security/ && (uri ~ /\/debian\/?$/ || signed ~ /debian-archive/)) {
                print uri; found = 1; exit
            }
            types = ""; uris = ""; uri = ""; suites = ""; signed = ""; enabled = ""
        }
        /^[[:space:]]*#/ { next }
        /^[[:space:]]*$/ { flush(); next }
        {
            field = tolower($1); sub(/:$/, "", field)
            value = $0; sub(/^[^:]*:[[:space:]]*/, "", value)
            if (field == "types") types = value
            else if (field == "uris") { split(value, each, /[[:space:]]+/); uri = each[1] }
            else if (field == "suites") suites = value
            else if (field == "signed-by") signed = value
            else if (field == "enabled") enabled = tolower(value)
        }
        END { if (!found) flush() }
    ' "$@" 2>/dev/null
}

# One-line lists: "deb [options] URI suite components".
debian_mirror_from_lists() {
    awk '
        $1 != "deb" { next }
        {
            i = 2
            if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
            uri = $i; suite = $(i + 1)
            if (suite !~ /-security/ && uri ~ /\/debian\/?$/) { print uri; exit }
        }
    ' "$@" 2>/dev/null
}

debian_mirror() {
    if [[ -n "${DORLA_DEBIAN_MIRROR:-}" ]]; then
        echo "${DORLA_DEBIAN_MIRROR%/}"
        return
    fi
    local apt_dir=${DORLA_APT_SOURCES_DIR:-/etc/apt} found="" files=()
    shopt -s nullglob
    files=("$apt_dir"/sources.list.d/*.sources)
    ((${#files[@]})) && found="$(debian_mirror_from_deb822 "${files[@]}" | head -n 1)"
    if [[ -z "$found" ]]; then
        files=("$apt_dir"/sources.list.d/*.list)
        [[ -f "$apt_dir/sources.list" ]] && files=("$apt_dir/sources.list" "${files[@]}")
        ((${#files[@]})) && found="$(debian_mirror_from_lists "${files[@]}" | head -n 1)"
    fi
    shopt -u nullglob
    if [[ -z "$found" ]]; then
        echo "no Debian mirror found in this machine's apt sources ($apt_dir/sources.list," \
            "$apt_dir/sources.list.d/); give one: DORLA_DEBIAN_MIRROR=http://<mirror>/debian" >&2
        exit 1
    fi
    echo "${found%/}"
}
