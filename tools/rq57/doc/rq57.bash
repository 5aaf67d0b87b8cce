# bash completion for rq57: commands, their options, and the scene keys of --sim.
_rq57() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    local global="--bus --sim --addr --force --calib --trace --help -h --version"
    local commands="doctor scan addr info range calibrate calib temp otp regs demo sim"
    local keys="distance= speed= reflectivity= ambient= xtalk= crosstalk= temperature= drift= freq= seed=
        dist_noise= noise= amp_noise= chip_error= dim_pixels= dim_level= addr= boot_ms= mailbox_us= otp_us=
        fail_at= fail_read= fail_write= fail_request= fail_rate= fail_code= drop_ms= fault= station= bus= help"
    local faults="never_boot mailbox_never buf_never dcs_never gray_never otp_busy otp_blank_freq garbage"

    case $prev in
        --calib|--trace|--save) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --format) COMPREPLY=($(compgen -W "text csv json" -- "$cur")); return ;;
        --timestamp) COMPREPLY=($(compgen -W "iso epoch" -- "$cur")); return ;;
        --bus|--addr|-n|--count|--interval|--box-mm|--target-mm) return ;;
        --sim)
            # The pair being typed: after the last ',' or, between sensors, ';'.
            local last=${cur##*[,;]}
            local head=${cur%"$last"}
            if [[ $last == fault=* ]]; then
                COMPREPLY=($(compgen -P "${head}fault=" -W "$faults" -- "${last#fault=}"))
            else
                compopt -o nospace 2>/dev/null
                COMPREPLY=($(compgen -P "$head" -W "$keys" -- "$last"))
            fi
            return ;;
    esac

    # The command and subcommand given so far.
    local i word cmd= sub=
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --bus|--addr|--calib|--trace|--save|--format|-n|--count|--interval|--box-mm|--target-mm) ((i++)) ;;
            -*) ;;
            *) if [[ -z $cmd ]]; then cmd=$word; elif [[ -z $sub ]]; then sub=$word; fi ;;
        esac
    done

    local words
    case $cmd in
        "") words="$global $commands" ;;
        doctor) words="--format $global" ;;
        scan) words=$global ;;
        addr)
            case $sub in
                set) words=$global ;;
                *) words="set" ;;
            esac ;;
        range) words="-n --count --continuous --format --timestamp --interval --no-ae --no-xtalk --fast $global" ;;
        calibrate)
            case $sub in
                drnu) words="--box-mm --save --no-check $global" ;;
                xtalk) words="--save --no-check $global" ;;
                steplsb) words="--target-mm --save --no-check $global" ;;
                factory) words="--box-mm --target-mm -y --yes --save --no-check $global" ;;
                *) words="drnu xtalk steplsb factory" ;;
            esac ;;
        calib)
            case $sub in
                show|save|load) COMPREPLY=($(compgen -f -- "$cur")); words=$global ;;
                *) words="show save load" ;;
            esac ;;
        regs)
            case $sub in
                get|set|dump) words="--tof $global" ;;
                *) words="get set dump" ;;
            esac ;;
        sim) words="--bus --sim --help --" ;;
        *) words=$global ;;
    esac
    COMPREPLY+=($(compgen -W "$words" -- "$cur"))
}
complete -F _rq57 rq57
