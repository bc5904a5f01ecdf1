"""Generated directory trees for the listing and index benchmarks (empty files, made in a
temporary directory that the caller removes)."""
import os


def make_tree(root, top, middle, files_per_directory, suffixes):
    """top directories, each with middle subdirectories; every one of them holds
    files_per_directory files named f<i><suffix>, the suffixes taken in turn. Returns
    (directories, files)."""
    directories = files = 0
    for t in range(top):
        top_path = os.path.join(root, f"t{t:03d}")
        for m in range(-1, middle):
            path = top_path if m < 0 else os.path.join(top_path, f"m{m:03d}")
            os.makedirs(path, exist_ok=True)
            directories += 1
            for f in range(files_per_directory):
                open(os.path.join(path, f"f{f}{suffixes[f % len(suffixes)]}"), "w").close()
                files += 1
    return directories, files
