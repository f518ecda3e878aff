// Not listed in process: free to start programs.
int unlisted() { return run_process("tamrel", {}).exit_code; }
