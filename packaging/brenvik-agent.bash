# bash completion for brenvik-agent.
# The options come from the program's own --help, so every option it has is
# offered: an option taking a value shows it as "--name VALUE"; folders follow
# a DIR, files a FILE, and the words of a "VALUE: a, b or c." line follow that
# VALUE.

_brenvik_agent() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local program=${COMP_WORDS[0]}
    [[ -x $program ]] || program=brenvik-agent
    local help
    help=$("$program" --help 2>/dev/null) || return 0

    local line option value
    if ((COMP_CWORD > 1)); then
        while IFS= read -r line; do
            if [[ $line =~ ^\ +(-[[:alpha:]],\ )?(--[[:alnum:]-]+)\ ([A-Z]+)(\ |$) ]]; then
                option=${BASH_REMATCH[2]}
                value=${BASH_REMATCH[3]}
                [[ $prev == "$option" ]] || continue
                case $value in
                DIR)
                    compopt -o filenames 2>/dev/null
                    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
                    ;;
                FILE)
                    compopt -o filenames 2>/dev/null
                    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
                    ;;
                *)
                    local choices
                    choices=$(sed -n "s/^$value: \(.*\)\.\$/\1/p" <<<"$help" | sed 's/,/ /g; s/ or / /g')
                    mapfile -t COMPREPLY < <(compgen -W "$choices" -- "$cur")
                    ;;
                esac
                return 0
            fi
        done <<<"$help"
    fi

    if [[ $cur == -* ]]; then
        local options
        options=$(sed -n 's/^ \{1,\}\(-[[:alpha:]], \)\{0,1\}\(--[[:alnum:]-]\{1,\}\).*/\2/p' <<<"$help")
        mapfile -t COMPREPLY < <(compgen -W "$options -h" -- "$cur")
    fi
    return 0
}
complete -F _brenvik_agent brenvik-agent
