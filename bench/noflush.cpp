// Preloaded into kadrovoz-fetch by the download benchmark to measure what flushing every image to
// the disk costs: the flush then returns at once, and nothing else changes.
extern "C" int fdatasync(int)
{
    return 0;
}
