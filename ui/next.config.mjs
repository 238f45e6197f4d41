// The pages are a static export embedded in the Quorvi binary and served from the
// app's own scheme: every route is a folder with its index.html (and index.txt for
// client-side moves), nothing is fetched from the network at build or run time.
const nextConfig = {
  output: 'export',
  trailingSlash: true,
  images: { unoptimized: true },
  // A fixed build id keeps the export byte-for-byte stable between builds of the same
  // sources, so the embedded asset table only changes when the pages do.
  generateBuildId: async () => 'quorvi',
  reactStrictMode: true,
};

export default nextConfig;
