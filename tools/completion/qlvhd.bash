# Bash completion for qlvhd: commands, each command's options, and file names.
# The lists come from the tool's own --help, so they follow the installed version.

_qlvhd_commands() {
    "$1" --help 2>/dev/null | awk 'tolower($0) ~ /^subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1}'
}

_qlvhd_options() {
    "$1" "$2" --help 2>/dev/null | grep -oE '(^|[ ,])--?[A-Za-z][-A-Za-z0-9]*' | sed 's/^[ ,]*//' | sort -u
}

_qlvhd() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local tool=${COMP_WORDS[0]}
    local command="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -*) ;;
            *) command=${COMP_WORDS[i]}; break ;;
        esac
    done
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "--help --version" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$(_qlvhd_commands "$tool")" -- "$cur")
        fi
        return
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_qlvhd_options "$tool" "$command")" -- "$cur")
        return
    fi
    local values=""
    case $command:${COMP_WORDS[COMP_CWORD - 1]} in
        convert:--type) values="raw fixed dynamic" ;;
        create:--type) values="fixed dynamic" ;;
        convert:-O | convert:-f) values="vpc raw" ;;
        convert:--source-type) values="raw vhd" ;;
        create:-f) values="vpc" ;;
        convert:-o | create:-o) values="subformat=dynamic subformat=fixed" ;;
        check:-r) values="all leaks" ;;
        *:--output) values="human json" ;;
    esac
    if [[ -n $values ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$values" -- "$cur")
        return
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

complete -F _qlvhd qlvhd
