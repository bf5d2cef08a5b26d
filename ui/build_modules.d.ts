// Modules the page build (build.mjs) makes: an image is imported as its URL, the licence catalogue as
// its own script.
declare module '*.png' {
  const url: string;
  export default url;
}

declare module 'zuvo:licenses' {
  const catalogue: import('./views/about/about_view.js').LicenceCatalogue;
  export default catalogue;
}
