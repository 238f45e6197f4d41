// Tailwind 4 through its PostCSS plug-in; nothing is fetched at build time.
export default {
  plugins: { '@tailwindcss/postcss': {} },
};
