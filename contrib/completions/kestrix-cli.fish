# fish completion for kestrix-cli
set -l commands status positions orders accounts probe-history order-history lookup locate buy sell cancel close quote watch events session doctor tui
set -l locate_actions destinations list request accept decline
set -l session_actions start status stop

complete -c kestrix-cli -f
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -s c -l config -r -F -d 'Path to config file'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -s b -l broker -x -a 'dxtrade ibkr' -d 'Override broker type'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -l no-session -d 'Connect for this command alone, even when a session is running'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -s V -l version -d 'Print version'
complete -c kestrix-cli -s h -l help -d 'Print help'

complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a status -d 'Connect and show account status'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a positions -d 'Connect and show open positions'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a orders -d 'Connect and show pending orders'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a accounts -d 'Show accounts'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a probe-history -d 'Probe trade journal and trade history endpoints'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a order-history -d 'Dump order history for a date range'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a lookup -d 'Look up a symbol and show instrument info'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a locate -d 'Short locate operations'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a buy -d 'Send a buy order (asks for confirmation)'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a sell -d 'Send a sell order (asks for confirmation)'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a cancel -d 'Cancel a working order (asks for confirmation)'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a close -d 'Close a position, or part of it (asks for confirmation)'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a quote -d 'Show bid, ask and last price of symbols'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a watch -d 'Print quotes (and the book, the tape) of symbols as they come'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a events -d 'Print the account\'s events as they happen'
complete -c kestrix-cli -n "__fish_seen_subcommand_from watch events" -l json -d 'Print one JSON object per line'
complete -c kestrix-cli -n "__fish_seen_subcommand_from watch events" -l duration -x -d 'End after that many seconds'
complete -c kestrix-cli -n "__fish_seen_subcommand_from watch" -l depth -d 'Also print the order book'
complete -c kestrix-cli -n "__fish_seen_subcommand_from watch" -l trades -d 'Also print the trades'
complete -c kestrix-cli -n "__fish_seen_subcommand_from watch" -l count -x -d 'End after that many updates'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a session -d 'Keep one connection open for the commands that follow'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a doctor -d 'Check the set-up: configuration, keyring, broker, session'
complete -c kestrix-cli -n "not __fish_seen_subcommand_from $commands" -a tui -d 'Open the full-screen trading terminal (hotkeys send nothing until armed)'

complete -c kestrix-cli -n "__fish_seen_subcommand_from status positions accounts lookup quote buy sell cancel close doctor" -l json -d 'Print the result as one JSON document'
complete -c kestrix-cli -n "__fish_seen_subcommand_from orders" -l ids -d 'Add a first column with the id that cancel takes'
complete -c kestrix-cli -n "__fish_seen_subcommand_from orders" -l json -d 'Print the result as one JSON document'
complete -c kestrix-cli -n "__fish_seen_subcommand_from doctor" -l login -d 'Also log in with the stored credentials (DXtrade)'
complete -c kestrix-cli -n "__fish_seen_subcommand_from order-history" -s a -l account -x -d 'Account ID'
complete -c kestrix-cli -n "__fish_seen_subcommand_from order-history" -s f -l from -x -d 'Start date (YYYY-MM-DD)'
complete -c kestrix-cli -n "__fish_seen_subcommand_from order-history" -s t -l to -x -d 'End date (YYYY-MM-DD)'
complete -c kestrix-cli -n "__fish_seen_subcommand_from order-history" -s o -l output -x -a 'table csv json' -d 'Output format'
complete -c kestrix-cli -n "__fish_seen_subcommand_from buy sell" -l limit -x -d 'Limit price'
complete -c kestrix-cli -n "__fish_seen_subcommand_from buy sell" -l stop -x -d 'Stop price'
complete -c kestrix-cli -n "__fish_seen_subcommand_from buy sell" -l tif -x -a 'day gtc ioc fok' -d 'Time in force'
complete -c kestrix-cli -n "__fish_seen_subcommand_from buy sell" -l dry-run -d "Show the order and the broker's pre-check; send nothing"
complete -c kestrix-cli -n "__fish_seen_subcommand_from buy sell cancel close" -s y -l yes -d 'Send without asking for confirmation'
complete -c kestrix-cli -n "__fish_seen_subcommand_from buy sell cancel close quote" -l wait -x -d 'Seconds to wait'
complete -c kestrix-cli -n "__fish_seen_subcommand_from close" -s q -l quantity -x -d 'Quantity to close'

complete -c kestrix-cli -n "__fish_seen_subcommand_from locate; and not __fish_seen_subcommand_from $locate_actions" -a "$locate_actions"
complete -c kestrix-cli -n "__fish_seen_subcommand_from request" -s d -l destination -x -d 'Destination'
complete -c kestrix-cli -n "__fish_seen_subcommand_from destinations list request" -l json -d 'Print the result as one JSON document'
complete -c kestrix-cli -n "__fish_seen_subcommand_from session; and not __fish_seen_subcommand_from $session_actions" -a "$session_actions"
complete -c kestrix-cli -n "__fish_seen_subcommand_from session; and __fish_seen_subcommand_from start" -l foreground -d 'Stay attached (for a user service)'
