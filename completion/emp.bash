# bash completion for emp: its commands, options and formats.
# Installed as share/bash-completion/completions/emp, where bash-completion
# loads it the first time emp is completed.

_emp() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands='list add modify delete import export help'
    # bash splits --format=csv at the '=' (COMP_WORDBREAKS): the option's
    # value is then the word after a lone "=".
    if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}=
    elif [[ $cur == = ]]; then
        prev=$prev= cur=
    fi

    # The command: the first word that is no option, past -f's value and --.
    local i cmd=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -f | --file) ((i++)) ;;
            =) ((i++)) ;;
            -*) ;;
            *)
                cmd=${COMP_WORDS[i]}
                break
                ;;
        esac
    done

    if [[ -z $cmd ]]; then
        case $prev in
            -f | --file | --file=)
                COMPREPLY=($(compgen -f -- "$cur"))
                return
                ;;
        esac
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '-f --file -h --help -V --version --' -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local formats=
    case $cmd in
        list) formats='text csv json' ;;
        import) formats=csv ;;
    esac
    case $prev in
        --format | --format=)
            COMPREPLY=($(compgen -W "$formats" -- "$cur"))
            return
            ;;
    esac

    local opts='--quiet -h --help'
    case $cmd in
        list) opts+=' --format --lf --crlf' ;;
        export) opts+=' --lf --crlf' ;;
        import) opts+=' --format -' ;;  # - is standard input
        help) opts='' ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts --" -- "$cur"))
    elif [[ $cmd == help ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ $cmd == import ]]; then
        COMPREPLY=($(compgen -f -- "$cur") $(compgen -W - -- "$cur"))
    fi
}
complete -F _emp emp
